#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "events/EventQueue.hpp"
#include "events/EventSink.hpp"
#include "events/JournalWriter.hpp"
#include "platform/AdaptiveMutex.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Collects recorded events and delivers them to the service, oldest first, one batch at a
// time, in batches of 100 (a backlog that the service's failures left, in requests of up to
// 1,000): when a recording leaves 100 or more waiting (everything up to it then goes, the last
// request holding the rest), on every tick of the batch timer, when the application moves to
// the background, and when the host flushes.
//
// The parts: the queue (EventQueue: recording, staging, batches, the one rule for when to
// send), the journal's writer thread (JournalWriter: every event in the store within a
// fraction of a second of its recording, many per transaction; the head moved past exactly
// what was delivered) and the sink that delivers a batch (EventSink; EventDelivery over the
// network). This class holds the policy (EventTracker.cpp: opening, recording, when to
// deliver, the timer), the sending task (EventSending.cpp), the waits of flush, store and stop
// (TrackerWaits.cpp) and the exit's last delivery (TrackerExit.cpp). With a store that keeps
// events, memory holds a window of the queue; the rest is read back in order.
// Recording stages its event in its own thread's buffer (numbered when a drain takes it), so
// that recording threads neither wait for each other nor share a cache line they write. A
// recording takes the queue's lock only when it has to wake an idle writer, start a delivery
// or wait for a store far behind (kMaxUnstoredEvents).
class EventTracker : public std::enable_shared_from_this<EventTracker> {
  public:
    static constexpr std::size_t maxQueueSize = EventQueue::kBatchSize;  // trigger and batch size
    static constexpr std::size_t maxEventBytes = 32 * 1024;
    // A recording this far ahead of the store (neither stored nor delivered) waits a moment
    // for the writer's next transaction, at most kRoomWait a call and never while the store
    // fails or waits for another connection's lock: without it a burst faster than the disk
    // would hold all of itself in memory. Looked at once a chunk of the recording thread's
    // buffer (16 KiB).
    static constexpr std::uint64_t kMaxUnstoredEvents = 200'000;
    static constexpr std::chrono::microseconds kRoomWait{500};

    struct Options {
        // How long the writer gathers recordings before it writes them in one transaction.
        std::chrono::milliseconds writeDelay{100};
        // How long the writer waits before it tries again after the store failed.
        std::chrono::milliseconds writeRetry{1000};
        // When set: the tracker keeps the application's launch state beside its journal
        // (StoredLaunch). The first launch is decided as the journal opens (see
        // EventJournal::FirstLaunch) and this event stored when it is the first, with the mark
        // of its deferred match; consent withdrawn (by any process) is read before each
        // delivery round, which then forgets every pending event instead.
        std::string firstLaunchEvent;
        // This process's consent, for a first launch that the store could not decide as the
        // journal opened (StoredLaunch::decideUnstored).
        bool consenting = true;
        // How much of the queue memory holds with a store that keeps events (see
        // EventQueue::kWindowBytes; tests give a smaller one).
        std::size_t windowBytes = EventQueue::kWindowBytes;
    };

    using FirstLaunch = EventJournal::FirstLaunch::Outcome;

    // notStored: not all delivered, and the store failed to keep the rest (its last
    // transaction failed): returned at once, without waiting for the store.
    enum class FlushOutcome { delivered, stored, timedOut, notStored };

    // Reads the journal's numbers and starts the writer, which reads where the pending events
    // lie (they stay stored). Sends nothing. A null store keeps events in memory only; a null
    // sink delivers nothing. The tracker's stop stops the sink.
    static std::shared_ptr<EventTracker> create(std::shared_ptr<EventSink> sink,
                                                std::shared_ptr<KeyValueStore> store,
                                                MainThread mainThread,
                                                std::shared_ptr<NotificationCenter> notifications,
                                                Options options);
    static std::shared_ptr<EventTracker> create(std::shared_ptr<EventSink> sink,
                                                std::shared_ptr<KeyValueStore> store,
                                                MainThread mainThread,
                                                std::shared_ptr<NotificationCenter> notifications);
    ~EventTracker();
    EventTracker(const EventTracker&) = delete;
    EventTracker& operator=(const EventTracker&) = delete;

    // Queues one event: an append, no I/O, and no wait unless the store is far behind (see
    // kMaxUnstoredEvents). `data` is read, not copied. An event whose stored form is over
    // 32 KiB is refused with one error line. Starts a delivery when 100 or more wait and none
    // is under way. Events are queued in the order of their calls: one that returned before
    // another began comes first.
    void track(std::string_view eventName, std::optional<std::int64_t> linkId,
               const std::optional<StringMap>& data);

    // What the journal's opening decided (Options::firstLaunchEvent): `first` has the event
    // stored already, or, when the store could not be written then, queued to be stored with
    // the flag, so that a later launch either sends it or takes itself for the first launch
    // again, never neither; `undecided` when the tracker keeps no launch state.
    FirstLaunch firstLaunch() const noexcept { return firstLaunch_; }
    // A later launch that took the mark of a deferred match never answered: it asks again.
    bool asksDeferredMatchAgain() const noexcept { return asksDeferredMatchAgain_; }
    // The value of the mark this process holds (first launch or asking again), for clearing it
    // once the answer came; empty when it holds none.
    const std::string& deferredMatchMark() const noexcept { return deferredMatchMark_; }

    // Starts delivering everything recorded so far (unless a delivery is under way, which then
    // goes on to cover it). Returns at once.
    void flush();

    // Delivers everything recorded before the call and waits until it is delivered, or until
    // the deadline (then until it is stored, briefly). Does not wait when called on one of the
    // library's threads (see onBackgroundThread), which do the sending and the storing.
    FlushOutcome flushAndWait(std::chrono::steady_clock::time_point deadline);

    // Waits until everything recorded before the call is in the store, or the deadline; false
    // at once when the store's last transaction failed (the writer tries again by itself).
    bool storeNow(std::chrono::steady_clock::time_point deadline);

    // Starts the repeating batch timer on the main thread and registers for the background
    // notification.
    void startBatchTimer(double intervalSeconds);

    // At exit: when the store is failing, one last delivery of everything queued, until it is
    // delivered, a round fails or the deadline.
    void deliverIfStoreFails(std::chrono::steady_clock::time_point deadline);

    // Stops the timer and any further delivery, lets the writer store what is left (until the
    // deadline), then stops the writer. Later recordings are dropped. What is then neither
    // delivered nor stored is counted in one error line. Idempotent.
    void stop(std::chrono::steady_clock::time_point deadline);

    // Forgets every pending event, in memory and in the store (consent withdrawn).
    void discardAll();

    // The undelivered events, oldest first (for diagnostics and tests). Both wait for the
    // stored events to be read.
    std::vector<EventPayload> queuedEvents();
    std::size_t pendingCount();
    // The bytes of undelivered records held in memory (with a working store, a window of the
    // queue and what is not stored yet; the rest is in the journal).
    std::size_t residentBytes();
    // How many events were read back from the journal after memory let them go (for
    // diagnostics and benchmarks).
    std::uint64_t readBackEvents();
    // How many recordings waited for the writer, far ahead of the store (for tests and
    // benchmarks).
    std::uint64_t recordingsThatWaited();
    // The events the service refused one by one, kept aside in the store.
    std::vector<EventPayload> refusedEvents();

  private:
    // Takes what the sink tells of the batch under way (one at a time) into the queue; each
    // report takes the queue's lock.
    class SinkReport final : public EventSink::Report {
      public:
        explicit SinkReport(EventTracker& tracker) : tracker_(tracker) {}
        void delivered(std::uint64_t end) override;
        void refused(std::string_view record, long status, std::uint64_t end) override;
        void retried() override;

      private:
        EventTracker& tracker_;
    };

    EventTracker(std::shared_ptr<EventSink> sink, std::shared_ptr<KeyValueStore> store,
                 MainThread mainThread, std::shared_ptr<NotificationCenter> notifications,
                 Options options);
    // The policy (EventTracker.cpp).
    void load();
    void loadGroups();  // on the writer thread, first
    void append(std::string_view eventName, std::optional<std::int64_t> linkId,
                const StringMap* data, std::string* flagKey);
    void appDidEnterBackground();
    bool farAheadOfStore() const noexcept;
    void waitForStore();
    // Asks for delivery of everything queued; starts the sending task when none runs.
    // Lock held; true when the caller must spawn it (after unlocking).
    bool requestDeliveryLocked();

    // The sending task (EventSending.cpp).
    void spawnSender();
    static Task<void> sendLoop(std::shared_ptr<EventTracker> self);
    bool withdrawnInStore();
    // Reads `range` back on the pool while the delivery sends what comes before it.
    void readAheadLocked(EventQueue::Range range);
    // On the pool, for a delivery that found places to read back after `fillsSeen` fills:
    // waits for a read ahead under way; true when a fill came since (the delivery looks
    // again), false when the delivery reads them itself.
    bool awaitReadAhead(std::uint64_t fillsSeen);
    // Puts what was read back for `range` in place, counting it.
    void fillLocked(EventQueue::Range range, std::vector<EventJournal::Group> groups);
    void advanceHeadLocked(std::uint64_t end);

    // The waits (TrackerWaits.cpp). Waits until the head reaches `target`, a round fails after
    // `failedBefore` were counted, the tracker stops, or `deadline`.
    void waitForHeadLocked(std::unique_lock<AdaptiveMutex>& lock, std::uint64_t target,
                           std::uint64_t failedBefore,
                           std::chrono::steady_clock::time_point deadline);

    const std::shared_ptr<EventSink> sink_;
    SinkReport report_{*this};
    std::unique_ptr<EventJournal> journal_;
    MainThread mainThread_;
    std::shared_ptr<NotificationCenter> notifications_;
    const Options options_;
    const std::string withdrawnKey_;  // empty: consent is not the tracker's to read

    // The queue and its lock (queue_->mutex()), which also guards every field below that is
    // not atomic: tried by every recording; held for every change of the queue, never during
    // a request, a store write or a line.
    const std::shared_ptr<EventQueue> queue_;
    AdaptiveMutex& lock_;
    // Read by recordings without the lock, written under it; apart from the recordings' lines.
    alignas(64) std::atomic<bool> sending_{false};  // the sending task runs
    std::atomic<bool> stopping_{false};             // no more deliveries or recordings

    mutable std::condition_variable_any progress_;  // waiters for loading, delivery, storage
    std::uint64_t roundsFailed_ = 0;
    // A read of what memory let go of, ahead of its turn: posted to the pool, or reading.
    enum class ReadAhead { none, queued, running };
    ReadAhead readAhead_ = ReadAhead::none;
    bool deliveryReads_ = false;  // the delivery reads back rows itself (then no read ahead)
    std::uint64_t fills_ = 0;     // reads back put in place
    std::uint64_t readBack_ = 0;  // events read back from the journal
    std::uint64_t recordingsThatWaited_ = 0;
    // The heads that waiters for delivery wait for: a delivered batch wakes them only when it
    // reaches the nearest (a wake-up costs more than sending the batch did).
    std::multiset<std::uint64_t> headTargets_;
    std::uint64_t loadFrom_ = 0;  // the stored head at start: the events read back from there
    FirstLaunch firstLaunch_ = FirstLaunch::undecided;  // set at construction
    bool firstLaunchInMemory_ = false;     // decided first, but the store keeps nothing
    bool firstLaunchUnstored_ = false;     // decided without the store: stored with its flag
    bool asksDeferredMatchAgain_ = false;  // set at construction
    std::string deferredMatchMark_;        // set at construction
    std::optional<EventJournal::Group> firstLaunchGroup_;  // until the stored events are read
    bool loaded_ = false;                                  // the stored events are in the queue

    std::unique_ptr<RepeatingTimer> timer_;  // written on the main thread
    std::mutex timerMutex_;
    bool observing_ = false;  // guarded by timerMutex_
    JournalWriter writer_;    // last: its thread starts once everything above exists
};

}  // namespace nimbrel
