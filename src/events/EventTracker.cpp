#include "events/EventTracker.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <pthread.h>

#include "events/EventDelivery.hpp"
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

// A segment is sealed at this size, so that growing it never copies more than this under the
// lock (a recording must not stall behind a large reallocation).
constexpr std::size_t kSegmentBytes = 64 * 1024;
constexpr std::size_t kFirstSegmentBytes = 1024;
// No record is shorter (an empty name), so a segment's record ends never outgrow a reservation
// of one per this many bytes.
constexpr std::size_t kSmallestRecord = EventRecord::kFixedSize;
// A recording thread stages its events in chunks of this size; a drain leaves it this many
// empty ones to fill.
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::size_t kSpareChunks = 4;

std::string shown(std::string_view name) {
    return text::firstGraphemes(name, 64);
}

}  // namespace

// The records of one request, [firstSeq, firstSeq + records.size()); `keep` holds the segments
// they point into.
struct EventTracker::Batch {
    std::uint64_t firstSeq = 0;
    std::vector<std::string_view> records;
    std::vector<SegmentPtr> keep;
};

// Events staged by one recording thread: records back to back, each one's number, and the
// first-launch flag keys that go with some of them (by number, in order).
struct EventTracker::Staged {
    std::string records;
    std::vector<std::uint64_t> seqs;
    std::vector<std::pair<std::uint64_t, std::string>> flags;
    void clear() noexcept {
        records.clear();
        seqs.clear();
        flags.clear();
    }
};

// One recording thread's chunks: the one it appends to, the full ones, and empty ones a drain
// gave back (their memory already mapped, so that a recording seldom meets a page fault).
struct EventTracker::Staging {
    AdaptiveMutex lock;  // its thread's recordings and a drain's taking
    Staged open;
    std::vector<Staged> full;
    std::vector<Staged> empty;
    std::thread::id owner;
    std::atomic<bool> ended{false};  // its thread ended: removed once drained
};

namespace {
std::atomic<std::uint64_t> nextTrackerId{1};
}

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
      options_(options),
      id_(nextTrackerId.fetch_add(1)),
      shared_(std::make_shared<Staging>()) {
    stagings_.push_back(shared_);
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
    headSeen_ = pending.head;
    nextSeq_ = pending.nextSeq;
    claimed_ = pending.nextSeq;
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
        drainLocked();
        progress_.notify_all();
        if (!sending_ && !stopping_ && client_ && deliveryDueLocked()) {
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
    constexpr std::size_t kOnStack = 512;
    char small[kOnStack];
    std::string large;
    char* encoded = small;
    if (size > kOnStack) {
        large.resize(size);
        encoded = large.data();
    }
    EventRecord::encodeInto(encoded, eventName, linkId, fields, timestamp);
    const std::string_view record(encoded, size);
    bool spawn = false;
    // A recording that finds the queue's lock free appends straight to the queue (after what
    // was staged before it): a lock and a copy. One that would wait, or that another thread's
    // number overtook meanwhile, stages the event in its own thread's buffer instead.
    if (lock_.try_lock()) {
        std::unique_lock<AdaptiveMutex> guard(lock_, std::adopt_lock);
        if (stopping_) {
            return;
        }
        drainLocked();  // what this thread or another staged meanwhile goes first
        std::uint64_t seq = nextSeq_;
        if (claimed_.compare_exchange_strong(seq, seq + 1)) {
            appendToSegmentsLocked(seq, record);
            if (flagKey) {
                pendingFlag_ = std::move(*flagKey);
            }
            if (writerIdle_) {
                wakeWriterLocked();
            }
            // Leaving a full batch or more waiting asks for everything up to this one.
            if (nextSeq_ >= headSeq_ + maxQueueSize) {
                target_ = std::max(target_, nextSeq_);
                if (!sending_ && loaded_ && client_) {
                    sending_ = true;
                    spawn = true;
                }
            }
            guard.unlock();
            if (spawn) {
                spawnSender();
            }
            return;
        }
    }
    Staging& staging = stagingHere();
    std::uint64_t seq = 0;
    {
        std::lock_guard<AdaptiveMutex> guard(staging.lock);
        if (stopping_.load(std::memory_order_relaxed)) {
            return;
        }
        // Room first: once a number is taken, nothing may fail before its record is in.
        if (staging.open.records.size() + size > staging.open.records.capacity() ||
            staging.open.seqs.size() == staging.open.seqs.capacity()) {
            if (!staging.open.seqs.empty()) {
                if (staging.full.size() == staging.full.capacity()) {
                    staging.full.reserve(std::max<std::size_t>(4, 2 * staging.full.capacity()));
                }
                staging.full.push_back(std::move(staging.open));
            }
            if (staging.empty.empty()) {
                staging.open = Staged{};
                staging.open.records.reserve(std::max(kChunkBytes, size));
                staging.open.seqs.reserve(kChunkBytes / kSmallestRecord);
            } else {
                staging.open = std::move(staging.empty.back());
                staging.empty.pop_back();
            }
        }
        Staged& staged = staging.open;
        if (flagKey) {
            staged.flags.reserve(staged.flags.size() + 1);  // the first launch's one event
        }
        // The number is taken under this buffer's lock, so that a drain finds every event
        // numbered below what was handed out when it began.
        seq = claimed_.fetch_add(1);
        staged.records.append(record);
        staged.seqs.push_back(seq);
        if (flagKey) {
            staged.flags.emplace_back(seq, std::move(*flagKey));
        }
    }
    // The writer sleeps until there is something to store. Read after the number was taken:
    // a writer that went idle before sees the number when it checks for work.
    if (writerIdle_.load()) {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        if (writerIdle_) {
            wakeWriterLocked();
        }
    }
    if (seq + 1 < headSeen_.load(std::memory_order_relaxed) + maxQueueSize) {
        return;
    }
    // A full batch or more waits: everything up to this one is asked for. Marked before
    // `sending_` is read: a delivery that is ending reads the mark after it clears `sending_`.
    std::uint64_t asked = askedEnd_.load();
    while (asked < seq + 1 && !askedEnd_.compare_exchange_weak(asked, seq + 1)) {
    }
    if (sending_.load()) {
        return;
    }
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        drainLocked();
        if (!sending_ && !stopping_ && loaded_ && client_ && deliveryDueLocked()) {
            sending_ = true;
            spawn = true;
        }
    }
    if (spawn) {
        spawnSender();
    }
}

EventTracker::Staging& EventTracker::stagingHere() {
    struct Cache {
        std::uint64_t tracker = 0;
        Staging* staging = nullptr;
        bool ended = false;
    };
    static thread_local Cache cache;
    if (cache.tracker == id_) {
        return *cache.staging;
    }
    if (cache.ended) {
        return *shared_;  // this thread's own buffers are being given up
    }
    // When the thread ends, its buffers are marked so that a drain removes them once empty;
    // what the thread records afterwards (from its last destructors) goes to the shared one.
    struct Ends {
        std::vector<std::weak_ptr<Staging>> mine;
        ~Ends() {
            cache.ended = true;
            cache.tracker = 0;
            for (auto& weak : mine) {
                if (auto staging = weak.lock()) {
                    staging->ended = true;
                }
            }
        }
    };
    static thread_local Ends ends;
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(stagingsMutex_);
    Staging* found = nullptr;
    for (const auto& staging : stagings_) {
        if (staging->owner == self && !staging->ended) {
            found = staging.get();
            break;
        }
    }
    if (!found) {
        auto staging = std::make_shared<Staging>();
        staging->owner = self;
        stagings_.push_back(staging);
        std::erase_if(ends.mine, [](const auto& weak) { return weak.expired(); });
        ends.mine.push_back(staging);
        found = staging.get();
    }
    cache = Cache{id_, found, false};
    return *found;
}

void EventTracker::drainLocked() noexcept {
    const std::uint64_t upTo = claimed_.load();
    if (upTo == nextSeq_) {
        return;
    }
    try {
        drainUpToLocked(upTo);
    } catch (...) {
        // Out of memory: what was taken and not queued is lost, and its numbers with it (the
        // queue passes over numbers no event has). Recording and delivery go on.
    }
}

void EventTracker::drainUpToLocked(std::uint64_t upTo) {
    // Each thread's chunks are taken under its own lock; its recording goes on at once.
    std::vector<std::pair<Staging*, std::vector<Staged>>> taken;
    {
        std::lock_guard<std::mutex> guard(stagingsMutex_);
        taken.reserve(stagings_.size());
        for (auto it = stagings_.begin(); it != stagings_.end();) {
            Staging& staging = **it;
            std::unique_lock<AdaptiveMutex> hold(staging.lock);
            if (!staging.open.seqs.empty() || !staging.full.empty()) {
                std::vector<Staged> chunks = std::move(staging.full);
                staging.full.clear();
                if (!staging.open.seqs.empty()) {
                    chunks.push_back(std::move(staging.open));
                    staging.open = Staged{};
                }
                taken.emplace_back(&staging, std::move(chunks));
                ++it;
            } else if (staging.ended && *it != shared_) {
                hold.unlock();
                it = stagings_.erase(it);  // its thread ended and nothing of it is left
            } else {
                ++it;
            }
        }
    }
    // Merged by number. Every event numbered below `upTo` is among them (its number and its
    // record were added under one lock); later ones may follow a gap and wait for the next.
    struct Cursor {
        Staged* staged;
        std::size_t index = 0;
        std::size_t offset = 0;
        std::size_t flag = 0;
        std::uint64_t seq() const noexcept { return staged->seqs[index]; }
    };
    auto later = [](const Cursor& a, const Cursor& b) { return a.seq() > b.seq(); };
    std::vector<Cursor> heap;
    Staged carried = carried_ ? std::move(*carried_) : Staged{};
    if (!carried.seqs.empty()) {
        heap.push_back(Cursor{&carried});
    }
    for (auto& [staging, chunks] : taken) {
        for (Staged& chunk : chunks) {
            heap.push_back(Cursor{&chunk});
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);
    Staged next;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& c = heap.back();
        const std::uint64_t seq = c.seq();
        const std::size_t size = EventRecord::sizeAt(c.staged->records.data() + c.offset);
        const std::string_view record(c.staged->records.data() + c.offset, size);
        std::string* flag = nullptr;
        if (c.flag < c.staged->flags.size() && c.staged->flags[c.flag].first == seq) {
            flag = &c.staged->flags[c.flag++].second;
        }
        if (seq < upTo) {
            appendToSegmentsLocked(seq, record);
            if (flag) {
                pendingFlag_ = std::move(*flag);
            }
        } else {
            next.records.append(record);
            next.seqs.push_back(seq);
            if (flag) {
                next.flags.emplace_back(seq, std::move(*flag));
            }
        }
        c.offset += size;
        if (++c.index < c.staged->seqs.size()) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
    if (next.seqs.empty()) {
        carried_.reset();
    } else {
        carried_ = std::make_unique<Staged>(std::move(next));
    }
    // Chunks go back, emptied, to the threads that filled them: a thread that records fast
    // then fills memory that is already mapped, and its first touch of new memory (a page
    // fault each 4 KiB) happens here instead, for a thread that filled more than one. Only on
    // the library's own threads: a drain on a host's thread (a recording, a flush) must not
    // take on that cost.
    const bool mayPrepare = onBackgroundThread();
    for (auto& [staging, chunks] : taken) {
        const bool busy = mayPrepare && chunks.size() > 1;
        std::vector<Staged> ready;
        for (Staged& chunk : chunks) {
            if (ready.size() < kSpareChunks && chunk.records.capacity() >= kChunkBytes) {
                chunk.clear();
                ready.push_back(std::move(chunk));
            }
        }
        while (busy && ready.size() < kSpareChunks) {
            Staged chunk;
            chunk.records.resize(kChunkBytes);
            chunk.records.clear();
            chunk.seqs.resize(kChunkBytes / kSmallestRecord);
            chunk.seqs.clear();
            ready.push_back(std::move(chunk));
        }
        std::lock_guard<AdaptiveMutex> hold(staging->lock);
        while (!ready.empty() && staging->empty.size() < kSpareChunks) {
            staging->empty.push_back(std::move(ready.back()));
            ready.pop_back();
        }
    }
}

void EventTracker::appendToSegmentsLocked(std::uint64_t seq, std::string_view record) {
    const std::size_t size = record.size();
    if (seq != nextSeq_ && !segments_.empty()) {
        // A number no event has (its record was lost): a segment's records are numbered
        // without gaps, so the next one starts here.
        segments_.back()->sealed = true;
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
            prepareSpare();
        }
        segment->firstSeq = seq;
        segment->group.firstSeq = seq;
        segments_.push_back(std::move(segment));
    }
    Segment& segment = *segments_.back();
    std::string& records = segment.group.records;
    records.append(record);
    segment.ends.push_back(static_cast<std::uint32_t>(records.size()));
    ++segment.group.count;
    nextSeq_ = seq + 1;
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

bool EventTracker::deliveryDueLocked() {
    // Only what is queued can be asked for: a staged number beyond it is asked again once
    // drained (its recording marked it before it read `sending_`).
    target_ = std::max(target_, std::min(askedEnd_.load(), nextSeq_));
    return headSeq_ < nextSeq_ && (headSeq_ < target_ || nextSeq_ - headSeq_ >= maxQueueSize);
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
        drainLocked();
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

EventTracker::Batch EventTracker::takeBatchLocked() {
    Batch batch;
    // Numbers no event has (a damaged group was skipped at loading) are passed over.
    if (segments_.empty()) {
        headSeq_ = nextSeq_;
    } else if (segments_.front()->firstSeq > headSeq_) {
        headSeq_ = segments_.front()->firstSeq;
    }
    headSeen_ = headSeq_;
    batch.firstSeq = headSeq_;
    const std::uint64_t end = std::min(nextSeq_, headSeq_ + maxQueueSize);
    batch.records.reserve(end - headSeq_);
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
            batch.records.push_back(segment->record(seq - segment->firstSeq));
        }
        batch.keep.push_back(segment);
    }
    inFlightEnd_ = end;
    return batch;
}

void EventTracker::advanceHeadLocked(std::uint64_t deliveredEnd) {
    if (deliveredEnd <= headSeq_) {
        return;  // already forgotten (consent withdrawn meanwhile)
    }
    headSeq_ = deliveredEnd;
    headSeen_ = deliveredEnd;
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
        Batch batch;
        {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            self->drainLocked();
            if (self->stopping_ || !self->deliveryDueLocked()) {
                self->sending_ = false;
                // A recording that saw this delivery still running started none: look again
                // (it reads `sending_` after taking its number and marking its ask; this reads
                // both after clearing it).
                self->drainLocked();
                if (!self->stopping_ && self->deliveryDueLocked()) {
                    self->sending_ = true;
                    continue;
                }
                self->progress_.notify_all();
                co_return;
            }
            batch = self->takeBatchLocked();
            if (batch.records.empty()) {
                continue;  // only numbers without events were left
            }
        }
        bool delivered = false;
        try {
            delivered = co_await self->deliver(batch);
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

Task<bool> EventTracker::deliver(const Batch& batch) {
    if (!client_) {
        co_return false;
    }
    EventDelivery::Progress progress;
    progress.delivered = [this](std::uint64_t end) {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        advanceHeadLocked(end);
    };
    progress.refused = [this](std::string_view record, long status, std::uint64_t end) {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        refused_.push_back({std::string(record), status});
        advanceHeadLocked(end);
    };
    co_return co_await EventDelivery::send(*client_, batch.firstSeq, batch.records, progress);
}

EventTracker::FlushOutcome EventTracker::flushAndWait(
    std::chrono::steady_clock::time_point deadline) {
    // The library's threads do the storing and the sending: waiting there would wait for
    // ourselves.
    const bool mayWait = !onBackgroundThread();
    std::unique_lock<AdaptiveMutex> lock(lock_);
    drainLocked();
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
    drainLocked();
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
    drainLocked();
    segments_.clear();
    headSeq_ = nextSeq_;
    headSeen_ = nextSeq_;
    target_ = nextSeq_;
    discardRequested_ = true;
    wakeWriterLocked();
    progress_.notify_all();
}

std::vector<EventPayload> EventTracker::queuedEvents() {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    drainLocked();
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

std::size_t EventTracker::pendingCount() {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    drainLocked();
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
        discardRequested_ || claimed_.load() != nextSeq_) {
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
            // Set before the numbers are read again: a recording reads it after taking its number.
            writerIdle_ = true;
            writerWake_.wait(
                lock, [&] { return !writerIdle_ || writerStop_ || claimed_.load() != nextSeq_; });
            writerIdle_ = false;
            continue;
        }
        if (!drainRequested_ && !writerStop_) {
            // Gather what else is recorded meanwhile: one transaction for all of it. After a
            // failure, wait longer before the store is tried again.
            writerWake_.wait_for(lock, writerFailing_ ? options_.writeRetry : options_.writeDelay,
                                 [&] { return drainRequested_ || writerStop_; });
        }
        drainLocked();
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
