#include "events/EventTracker.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <pthread.h>

#include "events/EventRecord.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// One string that is not UTF-8 would make every request that carries the event unreadable, so
// it is repaired once, when the event is recorded.
std::optional<StringMap> validData(std::optional<StringMap> data) {
    if (!data) {
        return data;
    }
    bool allValid = std::all_of(data->begin(), data->end(), [](const auto& entry) {
        return text::isValidUtf8(entry.first) && text::isValidUtf8(entry.second);
    });
    if (allValid) {
        return data;
    }
    StringMap repaired;
    for (const auto& [key, value] : *data) {
        // Keys that only differed in their invalid bytes become one; the first one stays.
        repaired.emplace(text::toValidUtf8(key), text::toValidUtf8(value));
    }
    return repaired;
}

// Answers that refuse what was sent rather than the request as such: a batch is split to find
// the event at fault, and an event refused alone is kept aside.
bool refusesContent(long status) {
    return status == 400 || status == 413 || status == 422;
}

// A segment is sealed at this size, so that growing it never copies more than this under the
// lock (a recording must not stall behind a large reallocation).
constexpr std::size_t kSegmentBytes = 64 * 1024;
constexpr std::size_t kFirstSegmentBytes = 1024;
// No record is shorter (an empty name), so a segment's record ends never outgrow a reservation
// of one per this many bytes.
constexpr std::size_t kSmallestRecord = EventRecord::kFixedSize;

std::string shown(std::string_view name) {
    return text::firstGraphemes(name, 64);
}

}  // namespace

// The records of one request, [firstSeq, firstSeq + records.size()); `keep` holds the segments
// they point into.
struct EventTracker::Chunk {
    std::uint64_t firstSeq = 0;
    std::vector<std::string_view> records;
    std::vector<SegmentPtr> keep;
};

std::string_view EventTracker::Segment::record(std::size_t i) const noexcept {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(group.records).substr(begin, ends[i] - begin);
}

std::shared_ptr<EventTracker> EventTracker::create(
    std::shared_ptr<NetworkClient> client, std::shared_ptr<KeyValueStore> store,
    MainThread mainThread, std::shared_ptr<NotificationCenter> notifications, Options options) {
    auto tracker = std::shared_ptr<EventTracker>(
        new EventTracker(std::move(client), std::move(store), std::move(mainThread),
                         std::move(notifications), options));
    tracker->writer_ = std::thread([raw = tracker.get()] { raw->writerLoop(); });
    return tracker;
}

std::shared_ptr<EventTracker> EventTracker::create(
    std::shared_ptr<NetworkClient> client, std::shared_ptr<KeyValueStore> store,
    MainThread mainThread, std::shared_ptr<NotificationCenter> notifications) {
    return create(std::move(client), std::move(store), std::move(mainThread),
                  std::move(notifications), Options{});
}

EventTracker::EventTracker(std::shared_ptr<NetworkClient> client,
                           std::shared_ptr<KeyValueStore> store, MainThread mainThread,
                           std::shared_ptr<NotificationCenter> notifications, Options options)
    : client_(std::move(client)),
      journal_(store ? std::make_unique<EventJournal>(std::move(store)) : nullptr),
      mainThread_(std::move(mainThread)),
      notifications_(std::move(notifications)),
      options_(options) {
    load();
}

EventTracker::~EventTracker() {
    stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

void EventTracker::load() {
    if (!journal_) {
        loaded_ = true;
        return;
    }
    // Only the numbers here; the events themselves are read by the writer thread, so that a
    // large backlog costs the configuring thread nothing.
    EventJournal::Pending pending = journal_->prepare();
    headSeq_ = pending.head;
    nextSeq_ = pending.nextSeq;
    storedHead_ = pending.head;
    storedSeq_ = pending.nextSeq;
    target_ = pending.head;  // nothing is sent until a trigger
}

void EventTracker::loadGroups() {
    std::vector<EventJournal::Group> groups;
    try {
        groups = journal_->readGroups(storedHead_);
    } catch (...) {
        groups.clear();  // out of memory: the events stay stored for a later launch
    }
    std::deque<SegmentPtr> loaded;
    for (EventJournal::Group& group : groups) {
        auto segment = std::make_shared<Segment>();
        segment->firstSeq = group.firstSeq;
        std::string_view rest = group.records;
        std::size_t end = 0;
        segment->ends.reserve(group.count);
        for (std::uint32_t i = 0; i < group.count; ++i) {
            end += EventRecord::validate(rest.substr(end));
            segment->ends.push_back(static_cast<std::uint32_t>(end));
        }
        segment->group = std::move(group);
        segment->sealed = true;
        segment->written = true;
        loaded.push_back(std::move(segment));
    }
    bool spawn = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        // Older than anything recorded meanwhile; what was discarded meanwhile stays out.
        for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
            if ((*it)->endSeq() > headSeq_) {
                segments_.push_front(std::move(*it));
            }
        }
        loaded_ = true;
        progress_.notify_all();
        if (!sending_ && !stopping_ && client_ && headSeq_ < nextSeq_ &&
            (headSeq_ < target_ || nextSeq_ - headSeq_ >= maxQueueSize)) {
            sending_ = true;  // a delivery was asked for while the events were being read
            spawn = true;
        }
    }
    if (spawn) {
        spawnSender();
    }
}

void EventTracker::track(std::string_view eventName, std::optional<std::int64_t> linkId,
                         std::optional<StringMap> data) {
    append(eventName, linkId, std::move(data), nullptr);
}

void EventTracker::trackFirstLaunch(std::string_view eventName, std::string flagKey) {
    append(eventName, std::nullopt, std::nullopt, &flagKey);
}

void EventTracker::append(std::string_view eventName, std::optional<std::int64_t> linkId,
                          std::optional<StringMap> data, std::string* flagKey) {
    std::string repairedName;
    if (!text::isValidUtf8(eventName)) {
        repairedName = text::toValidUtf8(eventName);
        eventName = repairedName;
    }
    data = validData(std::move(data));
    const StringMap* fields = data ? &*data : nullptr;
    const std::size_t size = EventRecord::encodedSize(eventName, linkId.has_value(), fields);
    if (size > maxEventBytes) {
        NimbrelLog::error("이벤트가 32 KiB를 넘어 기록하지 않았습니다: " + shown(eventName));
        return;
    }
    const double timestamp = EventPayload::now();
    // Encoded before the lock is taken, so that under it there is only a copy: recording
    // threads hold each other up as little as a bare append would.
    constexpr std::size_t kOnStack = 512;
    char small[kOnStack];
    std::string large;
    char* encoded = small;
    if (size > kOnStack) {
        large.resize(size);
        encoded = large.data();
    }
    EventRecord::encodeInto(encoded, eventName, linkId, fields, timestamp);
    bool spawn = false;
    bool prepare = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        if (stopping_) {
            return;
        }
        if (segments_.empty() || segments_.back()->sealed ||
            segments_.back()->group.records.size() + size > kSegmentBytes) {
            // A segment that filled up means a burst: the next one gets its full size at once,
            // so it never grows (and copies) under the lock.
            bool burst = false;
            if (!segments_.empty()) {
                Segment& last = *segments_.back();
                burst = last.group.records.size() + size > kSegmentBytes;
                last.sealed = true;
            }
            SegmentPtr segment;
            if (burst && spare_) {
                segment = std::move(spare_);
            } else {
                const std::size_t room = burst ? kSegmentBytes : kFirstSegmentBytes;
                segment = std::make_shared<Segment>();
                segment->group.records.reserve(std::max(room, size));
                segment->ends.reserve(room / kSmallestRecord);
            }
            if (burst && !spareComing_) {
                spareComing_ = true;
                prepare = true;
            }
            segment->firstSeq = nextSeq_;
            segment->group.firstSeq = nextSeq_;
            segments_.push_back(std::move(segment));
        }
        Segment& segment = *segments_.back();
        std::string& records = segment.group.records;
        records.append(encoded, size);
        segment.ends.push_back(static_cast<std::uint32_t>(records.size()));
        ++segment.group.count;
        ++nextSeq_;
        if (flagKey) {
            pendingFlag_ = std::move(*flagKey);
        }
        if (writerIdle_) {
            wakeWriterLocked();
        }
        if (!sending_ && loaded_ && client_ && nextSeq_ - headSeq_ >= maxQueueSize) {
            sending_ = true;
            spawn = true;
        }
    }
    if (prepare) {
        prepareSpare();
    }
    if (spawn) {
        spawnSender();
    }
}

void EventTracker::prepareSpare() {
    boost::asio::post(backgroundExecutor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        SegmentPtr segment;
        try {
            segment = std::make_shared<Segment>();
            // Written once here, so that its pages are mapped before a recording thread fills
            // them: a first touch costs a page fault, which would otherwise land on the caller.
            segment->group.records.resize(kSegmentBytes);
            segment->group.records.clear();
            segment->ends.resize(kSegmentBytes / kSmallestRecord);
            segment->ends.clear();
        } catch (...) {
            segment.reset();  // no memory now: the next burst allocates as it goes
        }
        std::lock_guard<AdaptiveMutex> guard(self->lock_);
        self->spareComing_ = false;
        if (!self->stopping_) {
            self->spare_ = std::move(segment);
        }
    });
}

bool EventTracker::requestDeliveryLocked() {
    target_ = nextSeq_;
    if (sending_ || stopping_ || !loaded_ || !client_ || headSeq_ >= nextSeq_) {
        return false;  // a running delivery, or the end of loading, covers it
    }
    sending_ = true;
    return true;
}

void EventTracker::flush() {
    bool spawn = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        spawn = requestDeliveryLocked();
    }
    if (spawn) {
        spawnSender();
    }
}

void EventTracker::spawnSender() {
    if (auto self = weak_from_this().lock()) {
        spawnDetached(sendLoop(std::move(self)));
        return;
    }
    std::lock_guard<AdaptiveMutex> guard(lock_);
    sending_ = false;  // being destroyed: nothing more is sent
}

EventTracker::Chunk EventTracker::takeChunkLocked() {
    Chunk chunk;
    // Numbers no event has (a damaged group was skipped at loading) are passed over.
    if (segments_.empty()) {
        headSeq_ = nextSeq_;
    } else if (segments_.front()->firstSeq > headSeq_) {
        headSeq_ = segments_.front()->firstSeq;
    }
    chunk.firstSeq = headSeq_;
    const std::uint64_t end = std::min(nextSeq_, headSeq_ + maxQueueSize);
    chunk.records.reserve(end - headSeq_);
    for (const SegmentPtr& segment : segments_) {
        if (segment->firstSeq >= end) {
            break;
        }
        if (segment->endSeq() <= headSeq_) {
            continue;
        }
        // Later recordings go to a new segment, so these bytes no longer change.
        segment->sealed = true;
        const std::uint64_t from = std::max(segment->firstSeq, headSeq_);
        const std::uint64_t to = std::min(segment->endSeq(), end);
        for (std::uint64_t seq = from; seq < to; ++seq) {
            chunk.records.push_back(segment->record(seq - segment->firstSeq));
        }
        chunk.keep.push_back(segment);
    }
    inFlightEnd_ = end;
    return chunk;
}

void EventTracker::advanceHeadLocked(std::uint64_t deliveredEnd) {
    if (deliveredEnd <= headSeq_) {
        return;  // already forgotten (consent withdrawn meanwhile)
    }
    headSeq_ = deliveredEnd;
    while (!segments_.empty() && segments_.front()->endSeq() <= headSeq_) {
        segments_.pop_front();
    }
    if (writerIdle_) {
        wakeWriterLocked();
    }
    progress_.notify_all();
}

Task<void> EventTracker::sendLoop(std::shared_ptr<EventTracker> self) {
    while (true) {
        Chunk chunk;
        {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            const bool more =
                !self->stopping_ && self->headSeq_ < self->nextSeq_ &&
                (self->headSeq_ < self->target_ || self->nextSeq_ - self->headSeq_ >= maxQueueSize);
            if (!more) {
                self->sending_ = false;
                self->progress_.notify_all();
                co_return;
            }
            chunk = self->takeChunkLocked();
            if (chunk.records.empty()) {
                continue;  // only numbers without events were left
            }
        }
        bool delivered = false;
        try {
            delivered = co_await self->deliver(chunk);
        } catch (...) {
            delivered = false;  // nothing more was delivered; the events stay queued
        }
        if (!delivered) {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            self->sending_ = false;
            ++self->roundsFailed_;
            self->progress_.notify_all();
            co_return;
        }
    }
}

Task<bool> EventTracker::deliver(const Chunk& chunk) {
    if (!client_) {
        co_return false;
    }
    // Ranges of the chunk still to send, the next one last; a refused batch is split in halves.
    std::vector<std::pair<std::size_t, std::size_t>> work{{0, chunk.records.size()}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        // The body is written straight from the records: no document in between.
        std::string path;
        std::string body;
        if (to - from == 1) {
            path = "/v1/events";
            EventRecord::appendDictionaryJson(body, chunk.records[from]);
        } else {
            path = "/v1/events/batch";
            std::size_t bytes = 16;
            for (std::size_t i = from; i < to; ++i) {
                bytes += chunk.records[i].size() + 32;
            }
            body.reserve(bytes);
            body += "{\"events\":[";
            for (std::size_t i = from; i < to; ++i) {
                if (i > from) {
                    body += ',';
                }
                EventRecord::appendBatchItemJson(body, chunk.records[i]);
            }
            body += "]}";
        }
        // Resumed on the network thread: the steps up to the next post are short.
        HttpResult result =
            co_await client_->postJsonResumingOnNetwork(std::move(path), std::move(body));
        if (result) {
            std::lock_guard<AdaptiveMutex> guard(lock_);
            advanceHeadLocked(chunk.firstSeq + to);
            continue;
        }
        if (refusesContent(result.status)) {
            if (to - from > 1) {
                std::size_t middle = from + (to - from) / 2;
                work.emplace_back(middle, to);
                work.emplace_back(from, middle);
                continue;
            }
            {
                std::lock_guard<AdaptiveMutex> guard(lock_);
                refused_.push_back({std::string(chunk.records[from]), result.status});
                advanceHeadLocked(chunk.firstSeq + to);
            }
            NimbrelLog::error("서버가 거부한 이벤트를 따로 보관했습니다 (HTTP " +
                              std::to_string(result.status) +
                              "): " + shown(EventRecord::name(chunk.records[from])));
            continue;
        }
        NimbrelLog::error("이벤트 전송 실패: " + result.error.message());
        co_return false;
    }
    co_return true;
}

EventTracker::FlushOutcome EventTracker::flushAndWait(
    std::chrono::steady_clock::time_point deadline) {
    // The library's threads do the storing and the sending: waiting there would wait for
    // ourselves.
    const bool mayWait = !onBackgroundThread();
    std::unique_lock<AdaptiveMutex> lock(lock_);
    const std::uint64_t target = nextSeq_;
    const std::uint64_t failedBefore = roundsFailed_;
    const bool spawn = requestDeliveryLocked();
    drainRequested_ = true;  // stored at once, whatever the delivery does
    wakeWriterLocked();
    if (spawn) {
        lock.unlock();
        spawnSender();
        lock.lock();
    }
    if (mayWait) {
        progress_.wait_until(lock, deadline, [&] {
            return headSeq_ >= target || roundsFailed_ != failedBefore || stopping_;
        });
    }
    if (headSeq_ >= target) {
        return FlushOutcome::delivered;
    }
    // Not delivered: what matters now is that it is all stored. The writer was asked at the
    // start, so this is normally done already; a slow store gets a short grace.
    auto storeDeadline =
        std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::milliseconds(250);
    const std::uint64_t head = headSeq_;
    auto stored = [&] {
        return (storedSeq_ >= target && storedHead_ >= head) || !writerHasWorkLocked();
    };
    if (mayWait) {
        progress_.wait_until(lock, storeDeadline, stored);
    }
    return stored() ? FlushOutcome::stored : FlushOutcome::timedOut;
}

bool EventTracker::storeNow(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<AdaptiveMutex> lock(lock_);
    const std::uint64_t target = nextSeq_;
    const std::uint64_t head = headSeq_;
    drainRequested_ = true;
    wakeWriterLocked();
    // Stored, and the store's head as far as this call saw deliveries: a later launch then
    // re-sends nothing that was delivered before it.
    return progress_.wait_until(lock, deadline, [&] {
        return (storedSeq_ >= target && storedHead_ >= head) || !writerHasWorkLocked();
    });
}

void EventTracker::startBatchTimer(double intervalSeconds) {
    std::weak_ptr<EventTracker> weak = weak_from_this();
    mainThread_.post([weak, intervalSeconds] {
        auto self = weak.lock();
        if (!self || !std::isfinite(intervalSeconds) || intervalSeconds <= 0) {
            return;
        }
        // Like the platform timer: no shorter than 0.1 ms; and no longer than the clock can
        // count (beyond about 30 years it would never tick in practice anyway).
        double seconds = std::clamp(intervalSeconds, 1e-4, 1e9);
        auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        std::lock_guard<std::mutex> guard(self->timerMutex_);
        if (self->stopping_) {
            return;
        }
        // Replacing the timer destroys the earlier one, which stops it.
        self->timer_ = std::make_unique<RepeatingTimer>(self->mainThread_, interval, [weak] {
            if (auto tracker = weak.lock()) {
                tracker->flush();
            }
        });
    });
    std::lock_guard<std::mutex> guard(timerMutex_);
    if (notifications_ && !observing_) {
        observing_ = true;
        notifications_->addObserver(UIApplicationDidEnterBackgroundNotification, weak, [weak] {
            if (auto self = weak.lock()) {
                self->appDidEnterBackground();
            }
        });
    }
}

void EventTracker::appDidEnterBackground() {
    flush();
}

void EventTracker::stop(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        {
            std::lock_guard<AdaptiveMutex> queue(lock_);
            stopping_ = true;  // read by the timer's creation step under timerMutex_ too
        }
        if (timer_) {
            timer_->invalidate();
        }
    }
    std::unique_lock<AdaptiveMutex> lock(lock_);
    if (writerStop_) {
        return;
    }
    drainRequested_ = true;
    wakeWriterLocked();
    progress_.wait_until(lock, deadline, [&] { return !writerHasWorkLocked(); });
    writerStop_ = true;
    writerWake_.notify_all();
    lock.unlock();
    if (writer_.joinable()) {
        if (writer_.get_id() == std::this_thread::get_id()) {
            writer_.detach();
        } else {
            writer_.join();
        }
    }
}

void EventTracker::discardAll() {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    segments_.clear();
    headSeq_ = nextSeq_;
    target_ = nextSeq_;
    discardRequested_ = true;
    wakeWriterLocked();
    progress_.notify_all();
}

std::vector<EventPayload> EventTracker::queuedEvents() const {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    std::vector<EventPayload> events;
    for (const SegmentPtr& segment : segments_) {
        for (std::size_t i = 0; i < segment->ends.size(); ++i) {
            if (segment->firstSeq + i >= headSeq_) {
                events.push_back(EventRecord::decode(segment->record(i)));
            }
        }
    }
    return events;
}

std::size_t EventTracker::pendingCount() const {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    std::size_t count = 0;
    for (const SegmentPtr& segment : segments_) {
        count += segment->endSeq() - std::max(segment->firstSeq, headSeq_);
    }
    return count;
}

std::vector<EventPayload> EventTracker::refusedEvents() {
    return journal_ ? journal_->refusedEvents() : std::vector<EventPayload>{};
}

void EventTracker::wakeWriterLocked() {
    writerIdle_ = false;
    writerWake_.notify_one();
}

bool EventTracker::writerHasWorkLocked() const {
    if (headSeq_ != storedHead_ || !refused_.empty() || !pendingFlag_.empty() ||
        discardRequested_) {
        return true;
    }
    return std::any_of(segments_.begin(), segments_.end(),
                       [](const SegmentPtr& segment) { return !segment->written; });
}

void EventTracker::writerLoop() {
    pthread_setname_np(pthread_self(), "nimbrel-journal");
    markBackgroundThread();
    if (!loaded_) {
        loadGroups();
    }
    std::unique_lock<AdaptiveMutex> lock(lock_);
    while (true) {
        if (!writerHasWorkLocked()) {
            drainRequested_ = false;
            progress_.notify_all();
            if (writerStop_) {
                return;
            }
            writerIdle_ = true;
            writerWake_.wait(lock, [&] { return !writerIdle_ || writerStop_; });
            writerIdle_ = false;
            continue;
        }
        if (!drainRequested_ && !writerStop_) {
            // Gather what else is recorded meanwhile: one transaction for all of it. After a
            // failure, wait longer before the store is tried again.
            writerWake_.wait_for(lock, writerFailing_ ? options_.writeRetry : options_.writeDelay,
                                 [&] { return drainRequested_ || writerStop_; });
        }
        EventJournal::Write write;
        std::vector<SegmentPtr> batch;
        for (const SegmentPtr& segment : segments_) {
            if (!segment->written) {
                segment->sealed = true;  // its bytes are read below without the lock
                batch.push_back(segment);
                write.groups.push_back(&segment->group);
            }
        }
        write.head = headSeq_;
        write.moveHead = headSeq_ != storedHead_;
        write.refused = std::move(refused_);
        refused_.clear();
        write.setFlag = pendingFlag_;
        write.discardAll = discardRequested_;
        const std::uint64_t upTo = nextSeq_;
        lock.unlock();
        bool ok = true;
        try {
            ok = !journal_ || journal_->apply(write);
        } catch (...) {
            ok = false;
        }
        lock.lock();
        if (!ok) {
            // Nothing was written: everything stays to be written, the refused events first.
            refused_.insert(refused_.begin(), std::make_move_iterator(write.refused.begin()),
                            std::make_move_iterator(write.refused.end()));
            writerFailing_ = true;
            if (writerStop_) {
                return;  // stopping: what is not stored now is not stored
            }
            continue;
        }
        writerFailing_ = false;
        for (const SegmentPtr& segment : batch) {
            segment->written = true;
        }
        storedHead_ = write.head;
        storedSeq_ = std::max(storedSeq_, upTo);
        if (pendingFlag_ == write.setFlag) {
            pendingFlag_.clear();
        }
        if (write.discardAll && headSeq_ == write.head) {
            discardRequested_ = false;
        }
        progress_.notify_all();
    }
}

}  // namespace nimbrel
