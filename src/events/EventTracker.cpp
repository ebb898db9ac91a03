// The tracker's policy: its opening over the journal (the first launch decided there, the
// stored events read back), recording (repairs, the size bound, staging, the wait for a store
// far behind), when a delivery starts (a full batch, a flush, the timer, the background move),
// forgetting everything, and the looks at the queue. The sending task is in EventSending.cpp,
// the waits in TrackerWaits.cpp, the exit's last delivery in TrackerExit.cpp.
#include "events/EventTracker.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "events/EventQueue.hpp"
#include "events/EventRecord.hpp"
#include "events/StoredLaunch.hpp"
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
    std::shared_ptr<EventSink> sink, std::shared_ptr<KeyValueStore> store, MainThread mainThread,
    std::shared_ptr<NotificationCenter> notifications, Options options) {
    auto tracker = std::shared_ptr<EventTracker>(
        new EventTracker(std::move(sink), std::move(store), std::move(mainThread),
                         std::move(notifications), options));
    if (tracker->firstLaunchInMemory_) {
        tracker->track(options.firstLaunchEvent, std::nullopt, std::nullopt);
    } else if (tracker->firstLaunchUnstored_) {
        // The writer stores the flag in the same transaction as the event.
        std::string flagKey(StoredLaunch::kHasLaunchedKey);
        tracker->append(options.firstLaunchEvent, std::nullopt, nullptr, &flagKey);
    }
    tracker->writer_.start([raw = tracker.get()] {
        if (!raw->loaded_) {
            raw->loadGroups();
        }
    });
    return tracker;
}

std::shared_ptr<EventTracker> EventTracker::create(
    std::shared_ptr<EventSink> sink, std::shared_ptr<KeyValueStore> store, MainThread mainThread,
    std::shared_ptr<NotificationCenter> notifications) {
    return create(std::move(sink), std::move(store), std::move(mainThread),
                  std::move(notifications), Options{});
}

EventTracker::EventTracker(std::shared_ptr<EventSink> sink, std::shared_ptr<KeyValueStore> store,
                           MainThread mainThread, std::shared_ptr<NotificationCenter> notifications,
                           Options options)
    : sink_(std::move(sink)),
      journal_(store ? std::make_unique<EventJournal>(std::move(store), true) : nullptr),
      mainThread_(std::move(mainThread)),
      notifications_(std::move(notifications)),
      options_(options),
      withdrawnKey_(options.firstLaunchEvent.empty() ? "" : StoredLaunch::kTrackingDisabledKey),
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
    if (!options_.firstLaunchEvent.empty()) {
        first = StoredLaunch::firstLaunchDecision();
        const std::string_view name = options_.firstLaunchEvent;
        first.record.resize(EventRecord::encodedSize(name, false, nullptr));
        EventRecord::encodeInto(first.record.data(), name, std::nullopt, nullptr,
                                EventPayload::now());
        deciding = &first;
    }
    journal_->watchWithdrawn(withdrawnKey_);
    EventJournal::Pending pending = journal_->prepare(deciding);
    firstLaunch_ = first.outcome;
    if (deciding && first.outcome == FirstLaunch::undecided) {
        // The store could not be written: decided as a process alone would, the flag going
        // with the event when the writer stores it.
        firstLaunch_ = StoredLaunch::decideUnstored(journal_->store(), options_.consenting);
        firstLaunchUnstored_ = firstLaunch_ == FirstLaunch::first;
    }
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
        if (!sending_ && !stopping_ && sink_ && queue_->askedLocked()) {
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
        if (!sending_ && !stopping_ && loaded_ && sink_) {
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
    if (writer_.waitForRoomLocked(lock, std::chrono::steady_clock::now() + kRoomWait,
                                  [&] { return stopping_ || !farAheadOfStore(); })) {
        ++recordingsThatWaited_;
    }
}

bool EventTracker::requestDeliveryLocked() {
    lock_.assertHeld();
    queue_->askAllLocked();
    if (sending_ || stopping_ || !loaded_ || !sink_ || queue_->emptyLocked()) {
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

std::uint64_t EventTracker::recordingsThatWaited() {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    return recordingsThatWaited_;
}

std::vector<EventPayload> EventTracker::refusedEvents() {
    return journal_ ? journal_->refusedEvents() : std::vector<EventPayload>{};
}

}  // namespace nimbrel
