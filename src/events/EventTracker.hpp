#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "net/NetworkClient.hpp"
#include "platform/AdaptiveMutex.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Collects recorded events and delivers them to the service, oldest first, in requests of at
// most 100, one request at a time: when a recording leaves 100 or more waiting, on every tick
// of the batch timer, when the application moves to the background, and when the host flushes.
//
// Every event is also written to the store's journal by the tracker's own writer thread, many
// per transaction, within a fraction of a second of its recording; a delivery moves the
// journal's head past exactly what was delivered. Recording itself is a lock and an append.
class EventTracker : public std::enable_shared_from_this<EventTracker> {
  public:
    static constexpr std::size_t maxQueueSize = 100;  // the flush trigger and the batch size
    static constexpr std::size_t maxEventBytes = 32 * 1024;

    struct Options {
        // How long the writer gathers recordings before it writes them in one transaction.
        std::chrono::milliseconds writeDelay{100};
        // How long the writer waits before it tries again after the store failed.
        std::chrono::milliseconds writeRetry{1000};
    };

    enum class FlushOutcome { delivered, stored, timedOut };

    // Reads the pending events from the store (they stay stored) and starts the writer. Sends
    // nothing. A null store keeps events in memory only.
    static std::shared_ptr<EventTracker> create(std::shared_ptr<NetworkClient> client,
                                                std::shared_ptr<KeyValueStore> store,
                                                MainThread mainThread,
                                                std::shared_ptr<NotificationCenter> notifications,
                                                Options options);
    static std::shared_ptr<EventTracker> create(std::shared_ptr<NetworkClient> client,
                                                std::shared_ptr<KeyValueStore> store,
                                                MainThread mainThread,
                                                std::shared_ptr<NotificationCenter> notifications);
    ~EventTracker();
    EventTracker(const EventTracker&) = delete;
    EventTracker& operator=(const EventTracker&) = delete;

    // Queues one event: a lock and an append, no I/O, no wait. An event whose stored form is
    // over 32 KiB is refused with one error line. Starts a delivery when 100 or more wait and
    // none is under way.
    void track(std::string_view eventName, std::optional<std::int64_t> linkId,
               std::optional<StringMap> data);

    // The first launch's "app.install": queued like any event, and the writer stores it in the
    // same transaction as the boolean `flagKey` of the store (true), so that a later launch
    // either sends the event or takes itself for the first launch again, never neither.
    void trackFirstLaunch(std::string_view eventName, std::string flagKey);

    // Starts delivering everything recorded so far (unless a delivery is under way, which then
    // goes on to cover it). Returns at once.
    void flush();

    // Delivers everything recorded before the call and waits until it is delivered, or until
    // the deadline (then until it is stored, briefly). Does not wait when called on one of the
    // library's threads (see onBackgroundThread), which do the sending and the storing.
    FlushOutcome flushAndWait(std::chrono::steady_clock::time_point deadline);

    // Waits until everything recorded before the call is in the store, or the deadline.
    bool storeNow(std::chrono::steady_clock::time_point deadline);

    // Starts the repeating batch timer on the main thread and registers for the background
    // notification.
    void startBatchTimer(double intervalSeconds);

    // Stops the timer and any further delivery, lets the writer store what is left (until the
    // deadline), then stops the writer. Later recordings are dropped. Idempotent.
    void stop(std::chrono::steady_clock::time_point deadline);

    // Forgets every pending event, in memory and in the store (consent withdrawn).
    void discardAll();

    // The undelivered events, oldest first (for diagnostics and tests). Both wait for the
    // stored events to be read.
    std::vector<EventPayload> queuedEvents() const;
    std::size_t pendingCount() const;
    // The events the service refused one by one, kept aside in the store.
    std::vector<EventPayload> refusedEvents();

  private:
    // A run of records in recording order. Appended to under the lock while open; immutable
    // once sealed, so senders and the writer read it without the lock.
    struct Segment {
        std::uint64_t firstSeq = 0;
        EventJournal::Group group;        // records back to back; count = records so far
        std::vector<std::uint32_t> ends;  // where each record ends
        bool sealed = false;
        bool written = false;
        std::uint64_t endSeq() const noexcept { return firstSeq + ends.size(); }
        std::string_view record(std::size_t i) const noexcept;
    };
    using SegmentPtr = std::shared_ptr<Segment>;
    struct Chunk;

    EventTracker(std::shared_ptr<NetworkClient> client, std::shared_ptr<KeyValueStore> store,
                 MainThread mainThread, std::shared_ptr<NotificationCenter> notifications,
                 Options options);
    void load();
    void loadGroups();  // on the writer thread, first
    void append(std::string_view eventName, std::optional<std::int64_t> linkId,
                std::optional<StringMap> data, std::string* flagKey);
    void appDidEnterBackground();
    // Requests delivery up to everything recorded; starts the sending task when none runs.
    // Lock held; true when the caller must spawn it (after unlocking).
    bool requestDeliveryLocked();
    void spawnSender();
    // Makes a full-size segment ready on the pool for the next one a burst fills.
    void prepareSpare();
    static Task<void> sendLoop(std::shared_ptr<EventTracker> self);
    Task<bool> deliver(const Chunk& chunk);
    Chunk takeChunkLocked();
    void advanceHeadLocked(std::uint64_t count);
    void wakeWriterLocked();
    bool writerHasWorkLocked() const;
    void writerLoop();

    std::shared_ptr<NetworkClient> client_;
    std::unique_ptr<EventJournal> journal_;
    MainThread mainThread_;
    std::shared_ptr<NotificationCenter> notifications_;
    const Options options_;

    // Taken by every recording thread for one copy: see AdaptiveMutex.
    mutable AdaptiveMutex lock_;
    std::condition_variable_any writerWake_;        // the writer waits here
    mutable std::condition_variable_any progress_;  // waiters for loading, delivery, storage
    // Events numbered [headSeq_, nextSeq_) are undelivered; they lie in segments_, oldest
    // first (the first segment may begin before the head).
    std::deque<SegmentPtr> segments_;
    SegmentPtr spare_;          // the next full-size segment, its memory already mapped
    bool spareComing_ = false;  // the pool is preparing it
    std::uint64_t headSeq_ = 0;
    std::uint64_t nextSeq_ = 0;
    // Delivery: the sending task runs while `sending_`; it goes on until the head reaches
    // `target_` and fewer than a full batch wait beyond it. `inFlightEnd_` ends its request.
    bool sending_ = false;
    std::uint64_t target_ = 0;
    std::uint64_t inFlightEnd_ = 0;
    std::uint64_t roundsFailed_ = 0;
    // Storage: everything before `storedSeq_` is stored or delivered; `storedHead_` is the head
    // as the store has it.
    std::uint64_t storedSeq_ = 0;
    std::uint64_t storedHead_ = 0;
    std::vector<EventJournal::Refused> refused_;
    std::string pendingFlag_;
    bool discardRequested_ = false;
    bool writerIdle_ = false;
    bool drainRequested_ = false;
    bool writerFailing_ = false;
    bool stopping_ = false;  // no more deliveries or recordings
    bool loaded_ = false;    // the stored events are in segments_
    bool writerStop_ = false;

    std::unique_ptr<RepeatingTimer> timer_;  // written on the main thread
    std::mutex timerMutex_;
    bool observing_ = false;  // guarded by timerMutex_
    std::thread writer_;      // last: starts once everything above exists
};

}  // namespace nimbrel
