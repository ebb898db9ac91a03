#include "events/EventTracker.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <pthread.h>

#include "events/EventDelivery.hpp"
#include "events/EventQueue.hpp"
#include "events/EventRecord.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// Names and values are mostly short and ASCII: told here without a call, for every event.
inline bool isValidText(std::string_view text) noexcept {
    if (text.size() <= 32) {
        unsigned char bits = 0;
        for (const char c : text) {
            bits |= static_cast<unsigned char>(c);
        }
        if (bits < 0x80) {
            return true;
        }
    }
    return text::isValidUtf8(text);
}

// One string that is not UTF-8 would make every request that carries the event unreadable, so
// it is repaired once, when the event is recorded.
StringMap repairedData(const StringMap& data) {
    StringMap repaired;
    for (const auto& [key, value] : data) {
        // Keys that only differed in their invalid bytes become one; the first one stays.
        repaired.emplace(text::toValidUtf8(key), text::toValidUtf8(value));
    }
    return repaired;
}

// The size of the event's record, and in the same pass over its data whether every string of
// the data is valid as it is (a map's walk costs as much as the checks).
std::size_t recordSize(std::string_view name, bool hasLinkId, const StringMap* data,
                       bool& dataValid) noexcept {
    std::size_t size = EventRecord::encodedSize(name, hasLinkId, nullptr);
    dataValid = true;
    if (data) {
        size += 4;
        for (const auto& [key, value] : *data) {
            size += 8 + key.size() + value.size();
            dataValid = dataValid && isValidText(key) && isValidText(value);
        }
    }
    return size;
}

std::string shown(std::string_view name) {
    return text::firstGraphemes(name, 64);
}

}  // namespace

std::shared_ptr<EventTracker> EventTracker::create(
    std::shared_ptr<NetworkClient> client, std::shared_ptr<KeyValueStore> store,
    MainThread mainThread, std::shared_ptr<NotificationCenter> notifications, Options options) {
    auto tracker = std::shared_ptr<EventTracker>(
        new EventTracker(std::move(client), std::move(store), std::move(mainThread),
                         std::move(notifications), options));
    if (tracker->firstLaunchInMemory_) {
        tracker->track(options.firstLaunchEvent, std::nullopt, std::nullopt);
    }
    tracker->writer_.start([raw = tracker.get()] {
        if (!raw->loaded_) {
            raw->loadGroups();
        }
    });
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
      journal_(store ? std::make_unique<EventJournal>(std::move(store), true) : nullptr),
      mainThread_(std::move(mainThread)),
      notifications_(std::move(notifications)),
      options_(options),
      queue_(EventQueue::create(options.windowBytes)),
      lock_(queue_->mutex()),
      writer_(queue_, journal_.get(), {options.writeDelay, options.writeRetry}, progress_) {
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
    EventJournal::FirstLaunch first;
    EventJournal::FirstLaunch* deciding = nullptr;
    if (!options_.firstLaunchFlag.empty()) {
        first.flagKey = options_.firstLaunchFlag;
        first.withdrawnKey = options_.withdrawnFlag;
        first.matchKey = options_.deferredMatchKey;
        const std::string_view name = options_.firstLaunchEvent;
        first.record.resize(EventRecord::encodedSize(name, false, nullptr));
        EventRecord::encodeInto(first.record.data(), name, std::nullopt, nullptr,
                                EventPayload::now());
        deciding = &first;
    }
    journal_->watchWithdrawn(options_.withdrawnFlag);
    EventJournal::Pending pending = journal_->prepare(deciding);
    firstLaunch_ = first.outcome;
    asksDeferredMatchAgain_ = first.asksAgain;
    deferredMatchMark_ = std::move(first.matchMark);
    firstLaunchInMemory_ = first.outcome == FirstLaunch::first && !first.stored;
    if (first.outcome == FirstLaunch::first && first.stored) {
        // Stored as the last event numbered yet: kept in memory too, so that it goes out (and
        // shows) without a read of the store.
        firstLaunchGroup_ = EventJournal::Group{pending.nextSeq - 1, 1, std::move(first.record)};
    }
    queue_->startAt(pending.head, pending.nextSeq);
    // A head kept beside the store is ahead of the tables': the writer's first write brings
    // them level.
    writer_.startAt(pending.tablesHead, pending.nextSeq);
    loadFrom_ = pending.head;
}

void EventTracker::loadGroups() {
    // The events of ended processes first, into the numbers kept for them at open.
    try {
        journal_->adoptStreams();
    } catch (...) {
        // out of memory: they stay in their streams for a later launch
    }
    // Only where the stored events lie: each is read back when its turn to be sent comes.
    std::vector<EventJournal::Span> spans;
    const bool keeps = journal_->keepsEvents();
    try {
        spans = journal_->readSpans(loadFrom_);
    } catch (...) {
        spans.clear();  // out of memory: the events stay stored for a later launch
    }
    bool spawn = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        queue_->setBoundedLocked(keeps);
        queue_->restoreSpansLocked(spans);
        if (firstLaunchGroup_) {
            const EventQueue::Range range{firstLaunchGroup_->firstSeq,
                                          firstLaunchGroup_->firstSeq + 1};
            std::vector<EventJournal::Group> install;
            install.push_back(std::move(*firstLaunchGroup_));
            queue_->fillLocked(range, std::move(install));
            firstLaunchGroup_.reset();
        }
        loaded_ = true;
        queue_->drainLocked();
        progress_.notify_all();
        // Only when a delivery was asked for while the events were being read: a stored
        // backlog, however large, waits for a trigger like any queue (construction sends
        // nothing).
        if (!sending_ && !stopping_ && client_ && queue_->askedLocked()) {
            sending_ = true;
            spawn = true;
        }
    }
    if (spawn) {
        spawnSender();
    }
}

void EventTracker::track(std::string_view eventName, std::optional<std::int64_t> linkId,
                         const std::optional<StringMap>& data) {
    append(eventName, linkId, data ? &*data : nullptr, nullptr);
}

void EventTracker::trackFirstLaunch(std::string_view eventName, std::string flagKey) {
    append(eventName, std::nullopt, nullptr, &flagKey);
}

void EventTracker::append(std::string_view eventName, std::optional<std::int64_t> linkId,
                          const StringMap* data, std::string* flagKey) {
    std::string repairedName;
    if (!isValidText(eventName)) {
        repairedName = text::toValidUtf8(eventName);
        eventName = repairedName;
    }
    bool dataValid = true;
    std::size_t size = recordSize(eventName, linkId.has_value(), data, dataValid);
    std::optional<StringMap> repaired;
    if (!dataValid) {
        repaired = repairedData(*data);
        size = EventRecord::encodedSize(eventName, linkId.has_value(), &*repaired);
    }
    const StringMap* fields = repaired ? &*repaired : data;
    if (size > maxEventBytes) {
        NimbrelLog::error("이벤트가 32 KiB를 넘어 기록하지 않았습니다: " + shown(eventName));
        return;
    }
    // One clock read: the event's timestamp, and its place among other threads' events.
    const auto recordedAt = std::chrono::system_clock::now();
    const double timestamp = EventPayload::timestampOf(recordedAt);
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
    // Staged in this thread's own buffer, never straight into the queue under its lock: with
    // several recording threads, trying the lock first cost each call three times as much
    // (the lock's line moving between their caches) and kept the writer waiting for it.
    EventQueue::StageNote note;
    if (!queue_->stage(record, recordedAt, flagKey, &note)) {
        return;  // stopped
    }
    // The writer sleeps until there is something to store. Read after the event was staged:
    // a writer that went idle before finds it (under the buffer's lock) when it checks for work.
    if (writer_.idle()) {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        if (writer_.idle()) {
            writer_.wakeLocked();
        }
    }
    if (note.newChunk && farAheadOfStore()) {
        waitForStore();
    }
    // Read after the ask was marked: a delivery that is ending reads the mark after it
    // clears `sending_`.
    if (!note.leftFullBatch || sending_.load()) {
        return;
    }
    {
        // Its ask makes the delivery due: the delivery drains (and looks again) on its own
        // thread, so the caller never merges what every thread staged.
        std::lock_guard<AdaptiveMutex> guard(lock_);
        if (!sending_ && !stopping_ && loaded_ && client_) {
            sending_ = true;
            spawn = true;
        }
    }
    if (spawn) {
        spawnSender();
    }
}

bool EventTracker::farAheadOfStore() const noexcept {
    const std::uint64_t done = std::max(queue_->headSeen(), writer_.storedEnd());
    return journal_ && queue_->claimedEnd() > done + kMaxUnstoredEvents;
}

void EventTracker::waitForStore() {
    if (onBackgroundThread()) {
        return;  // the writer may be the one recording; the library's threads never wait here
    }
    std::unique_lock<AdaptiveMutex> lock(lock_);
    writer_.waitForRoomLocked(lock, std::chrono::steady_clock::now() + kRoomWait,
                              [&] { return stopping_ || !farAheadOfStore(); });
}

bool EventTracker::requestDeliveryLocked() {
    queue_->askAllLocked();
    if (sending_ || stopping_ || !loaded_ || !client_ || queue_->emptyLocked()) {
        return false;  // a running delivery, or the end of loading, covers it
    }
    sending_ = true;
    return true;
}

void EventTracker::flush() {
    bool spawn = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        queue_->drainLocked();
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

void EventTracker::advanceHeadLocked(std::uint64_t end) {
    if (!queue_->advanceLocked(end)) {
        return;
    }
    if (writer_.idle()) {
        writer_.wakeLocked();
    }
    if (!headTargets_.empty() && queue_->headLocked() >= *headTargets_.begin()) {
        progress_.notify_all();
    }
}

void EventTracker::waitForHeadLocked(std::unique_lock<AdaptiveMutex>& lock, std::uint64_t target,
                                     std::uint64_t failedBefore,
                                     std::chrono::steady_clock::time_point deadline) {
    auto registered = headTargets_.insert(target);
    try {
        progress_.wait_until(lock, deadline, [&] {
            return queue_->headLocked() >= target || roundsFailed_ != failedBefore || stopping_;
        });
    } catch (...) {
        headTargets_.erase(registered);
        throw;
    }
    headTargets_.erase(registered);
}

Task<void> EventTracker::sendLoop(std::shared_ptr<EventTracker> self) {
    // Another process may have withdrawn consent meanwhile: the store says so (one small read,
    // on the pool, never on the network thread). Then nothing goes out, and what waits here is
    // forgotten.
    if (self->journal_ && !self->options_.withdrawnFlag.empty()) {
        co_await boost::asio::post(backgroundExecutor(), boost::asio::use_awaitable);
    }
    if (self->withdrawnInStore()) {
        self->discardAll();
        std::lock_guard<AdaptiveMutex> guard(self->lock_);
        self->sending_ = false;
        self->progress_.notify_all();
        co_return;
    }
    while (true) {
        EventQueue::Batch batch;
        std::optional<EventQueue::Range> missing;
        {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            self->queue_->drainLocked();
            if (self->stopping_ || !self->queue_->deliveryDueLocked()) {
                self->sending_ = false;
                // A recording that saw this delivery still running started none: look again
                // (it reads `sending_` after staging its event and marking its ask; this reads
                // both after clearing it, and one staged too late for this drain reads the
                // drain count this drain made, so it sees `sending_` cleared).
                self->queue_->drainLocked();
                if (!self->stopping_ && self->queue_->deliveryDueLocked()) {
                    self->sending_ = true;
                    continue;
                }
                self->progress_.notify_all();
                co_return;
            }
            missing = self->queue_->missingLocked();
            if (missing && !self->queue_->nextBatchReachesLocked(missing->from)) {
                // Read while the batches before it go out: the delivery seldom waits for it.
                self->readAheadLocked(*missing);
                missing.reset();
            }
            if (!missing) {
                batch = self->queue_->takeBatchLocked();
            }
        }
        if (missing) {
            // The next events were let go of once stored (and a read ahead of them did not
            // come in time): read back on the pool, never on the network thread.
            co_await boost::asio::post(backgroundExecutor(), boost::asio::use_awaitable);
            std::optional<std::vector<EventJournal::Group>> groups;
            try {
                groups = self->journal_->readGroupsBetween(missing->from, missing->to);
            } catch (...) {
                groups.reset();
            }
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            if (!groups) {
                // Not read: like a failed request, the events stay queued for the next try
                // (passing over them would lose them).
                self->sending_ = false;
                ++self->roundsFailed_;
                self->progress_.notify_all();
                co_return;
            }
            self->fillLocked(*missing, std::move(*groups));
            continue;
        }
        if (batch.records.empty()) {
            continue;  // only numbers without events were left
        }
        bool delivered = false;
        try {
            delivered = co_await self->deliver(batch);
        } catch (...) {
            delivered = false;  // nothing more was delivered; the events stay queued
        }
        if (!delivered) {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            self->queue_->noteBehindLocked();
            self->sending_ = false;
            ++self->roundsFailed_;
            self->progress_.notify_all();
            co_return;
        }
    }
}

void EventTracker::readAheadLocked(EventQueue::Range range) {
    if (readingAhead_ || !journal_) {
        return;
    }
    readingAhead_ = true;
    boost::asio::post(backgroundExecutor(), [self = shared_from_this(), range] {
        std::optional<std::vector<EventJournal::Group>> groups;
        try {
            groups = self->journal_->readGroupsBetween(range.from, range.to);
        } catch (...) {
            groups.reset();  // the delivery reads them itself when they are due
        }
        std::lock_guard<AdaptiveMutex> guard(self->lock_);
        self->readingAhead_ = false;
        try {
            if (groups) {
                self->fillLocked(range, std::move(*groups));
            }
        } catch (...) {
            // Out of memory: the delivery reads them itself when they are due.
        }
    });
}

void EventTracker::fillLocked(EventQueue::Range range, std::vector<EventJournal::Group> groups) {
    for (const EventJournal::Group& group : groups) {
        readBack_ += group.count;
    }
    queue_->fillLocked(range, std::move(groups));
}

Task<bool> EventTracker::deliver(const EventQueue::Batch& batch) {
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
        writer_.keepRefusedLocked({std::string(record), status});
        advanceHeadLocked(end);
    };
    progress.retried = [this] {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        queue_->noteBehindLocked();
    };
    co_return co_await EventDelivery::send(*client_, batch.firstSeq, batch.records, progress);
}

EventTracker::FlushOutcome EventTracker::flushAndWait(
    std::chrono::steady_clock::time_point deadline) {
    // The library's threads do the storing and the sending: waiting there would wait for
    // ourselves.
    const bool mayWait = !onBackgroundThread();
    std::unique_lock<AdaptiveMutex> lock(lock_);
    queue_->drainLocked();
    const std::uint64_t target = queue_->endLocked();
    const std::uint64_t failedBefore = roundsFailed_;
    const bool spawn = requestDeliveryLocked();
    writer_.storeNowLocked();  // stored at once, whatever the delivery does
    if (spawn) {
        lock.unlock();
        spawnSender();
        lock.lock();
    }
    if (mayWait) {
        waitForHeadLocked(lock, target, failedBefore, deadline);
    }
    if (queue_->headLocked() >= target) {
        return FlushOutcome::delivered;
    }
    // Not delivered: what matters now is that it is all stored. The writer was asked at the
    // start, so this is normally done already; a slow store gets a short grace, a failing one
    // none (its last transaction failed: waiting would only wait).
    auto storeDeadline =
        std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::milliseconds(250);
    const std::uint64_t head = queue_->headLocked();
    auto stored = [&] { return writer_.storedLocked(target, head); };
    if (mayWait) {
        progress_.wait_until(lock, storeDeadline,
                             [&] { return stored() || writer_.failingLocked(); });
    }
    if (stored()) {
        return FlushOutcome::stored;
    }
    return writer_.failingLocked() ? FlushOutcome::notStored : FlushOutcome::timedOut;
}

bool EventTracker::storeNow(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<AdaptiveMutex> lock(lock_);
    queue_->drainLocked();
    const std::uint64_t target = queue_->endLocked();
    const std::uint64_t head = queue_->headLocked();
    auto stored = [&] { return writer_.storedLocked(target, head); };
    if (stored()) {
        return true;
    }
    // A store whose last transaction failed is not waited for: the writer tries again by
    // itself, and the caller learns at once that not everything is kept.
    if (writer_.failingLocked()) {
        writer_.storeNowLocked();
        return false;
    }
    writer_.storeNowLocked();
    // Stored, and the store's head as far as this call saw deliveries: a later launch then
    // re-sends nothing that was delivered before it.
    progress_.wait_until(lock, deadline, [&] { return stored() || writer_.failingLocked(); });
    return stored();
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

void EventTracker::deliverIfStoreFails(std::chrono::steady_clock::time_point deadline) {
    if (onBackgroundThread()) {
        return;  // the delivery runs on the library's threads: it would wait for itself
    }
    std::unique_lock<AdaptiveMutex> lock(lock_);
    queue_->drainLocked();
    const std::uint64_t target = queue_->endLocked();
    const std::uint64_t head = queue_->headLocked();
    if (stopping_ || queue_->emptyLocked()) {
        return;
    }
    if (!writer_.failingLocked()) {
        // Not known to fail yet: the writer's try of what is left tells.
        writer_.storeNowLocked();
        progress_.wait_until(lock, deadline, [&] {
            return writer_.storedLocked(target, head) || writer_.failingLocked() || stopping_;
        });
        if (stopping_ || !writer_.failingLocked()) {
            return;
        }
    }
    const std::uint64_t failedBefore = roundsFailed_;
    if (requestDeliveryLocked()) {
        lock.unlock();
        spawnSender();
        lock.lock();
    }
    waitForHeadLocked(lock, target, failedBefore, deadline);
}

void EventTracker::stop(std::chrono::steady_clock::time_point deadline) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        {
            std::lock_guard<AdaptiveMutex> queue(lock_);
            first = !stopping_;
            stopping_ = true;  // read by the timer's creation step under timerMutex_ too
            queue_->closeLocked();
            progress_.notify_all();  // those waiting for delivery stop waiting
        }
        if (timer_) {
            timer_->invalidate();
        }
    }
    writer_.stop(deadline);
    if (journal_) {
        journal_->release();  // written no more: another process may continue the stream
    }
    if (!first) {
        return;
    }
    std::uint64_t lost = 0;
    {
        std::lock_guard<AdaptiveMutex> queue(lock_);
        queue_->drainLocked();
        lost = writer_.unstoredLocked();
    }
    if (lost > 0) {
        // The one line for them, also while the process exits (when other lines go nowhere).
        NimbrelLog::errorEvenAtExit("저장소에 쓸 수 없어 이벤트 " + std::to_string(lost) +
                                    "개를 보내지도 저장하지도 못했습니다");
    }
}

bool EventTracker::withdrawnInStore() {
    if (!journal_ || options_.withdrawnFlag.empty()) {
        return false;
    }
    // Delivery does not need the store, so this never waits long for it: a write of this
    // process holds it for a moment (tried again for up to 20 ms); one that waits for another
    // process holds it for seconds, and then what the writer's last transaction read counts.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::optional<bool> withdrawn = journal_->store().tryBoolean(options_.withdrawnFlag)) {
            return *withdrawn;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return journal_->withdrawnSeen();
}

void EventTracker::discardAll() {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    queue_->discardLocked();
    writer_.discardLocked();
    progress_.notify_all();
}

std::vector<EventPayload> EventTracker::queuedEvents() {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    queue_->drainLocked();
    // What memory let go of is read back (and kept until the call ends: pinned).
    queue_->pinLocked(true);
    while (auto missing = queue_->missingLocked(true)) {
        guard.unlock();
        std::optional<std::vector<EventJournal::Group>> groups;
        if (journal_) {
            groups = journal_->readGroupsBetween(missing->from, missing->to);
        }
        guard.lock();
        if (!groups) {
            break;  // the store cannot be read now: what is in memory
        }
        fillLocked(*missing, std::move(*groups));
    }
    std::vector<EventPayload> events = queue_->eventsLocked();
    queue_->pinLocked(false);
    return events;
}

std::size_t EventTracker::pendingCount() {
    std::unique_lock<AdaptiveMutex> guard(lock_);
    progress_.wait_for(guard, std::chrono::seconds(10), [&] { return loaded_; });
    queue_->drainLocked();
    return queue_->countLocked();
}

std::size_t EventTracker::residentBytes() {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    return queue_->residentBytesLocked();
}

std::uint64_t EventTracker::readBackEvents() {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    return readBack_;
}

std::vector<EventPayload> EventTracker::refusedEvents() {
    return journal_ ? journal_->refusedEvents() : std::vector<EventPayload>{};
}

}  // namespace nimbrel
