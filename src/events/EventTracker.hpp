#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/EventPayload.hpp"
#include "events/Storage.hpp"
#include "net/NetworkClient.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Collects recorded events in a queue and delivers them to the service: when a recording
// leaves 100 or more queued, on every tick of the batch timer, and when the application moves
// to the background. Failed batches go back in front of the queue and the queue is stored.
class EventTracker : public std::enable_shared_from_this<EventTracker> {
  public:
    static constexpr std::size_t maxQueueSize = 100;

    // Loads the stored pending events into the queue (they stay stored). Sends nothing.
    static std::shared_ptr<EventTracker> create(std::shared_ptr<NetworkClient> client,
                                                std::shared_ptr<Storage> storage,
                                                MainThread mainThread,
                                                std::shared_ptr<NotificationCenter> notifications);
    ~EventTracker();
    EventTracker(const EventTracker&) = delete;
    EventTracker& operator=(const EventTracker&) = delete;

    // Queues one event: a lock and an append; starts a flush task when 100 or more are queued.
    void track(std::string_view eventName, std::optional<std::int64_t> linkId,
               std::optional<StringMap> data);

    // Sends the whole queue once. Never fails; completes when the send and its bookkeeping are
    // done.
    Task<void> flush();

    // Starts the repeating batch timer on the main thread and registers for the background
    // notification.
    void startBatchTimer(double intervalSeconds);

    // What the queue holds now (for diagnostics and tests).
    std::vector<EventPayload> queuedEvents() const;

    // Writes every undelivered event to the store now, on the calling thread. The host's
    // "moved to the background" call does this before it returns: a suspended or ending
    // process may never run its main loop again.
    void saveUndelivered();

  private:
    using Batch = std::vector<EventPayload>;

    EventTracker(std::shared_ptr<NetworkClient> client, std::shared_ptr<Storage> storage,
                 MainThread mainThread, std::shared_ptr<NotificationCenter> notifications);
    template <typename Step>
    auto withLock(Step&& step) const;
    void appDidEnterBackground();
    void startFlushTask();
    static Task<void> flushKeepingAlive(std::shared_ptr<EventTracker> self);
    static Task<void> flushIfAlive(std::weak_ptr<EventTracker> weak);
    // Stores every undelivered event: the batches being sent, then the queue. With
    // `removeWhenNone` and nothing undelivered the stored list is removed instead. Lock held.
    void storeUndeliveredLocked(bool removeWhenNone);

    std::shared_ptr<NetworkClient> client_;
    std::shared_ptr<Storage> storage_;
    MainThread mainThread_;
    std::shared_ptr<NotificationCenter> notifications_;
    mutable std::mutex lock_;
    std::vector<EventPayload> queue_;
    // Batches taken by flushes whose send has not ended, oldest first. Each is read by its own
    // flush and, under the lock, by saves; only its own flush changes or removes it.
    std::list<Batch> inFlight_;
    // Whether the stored list may hold events (false once it is known to be absent). A
    // delivered batch then costs no store write unless something was stored meanwhile.
    bool storeHoldsEvents_ = true;
    std::atomic<bool> observing_{false};
    std::unique_ptr<RepeatingTimer> timer_;  // written on the main thread, read at destruction
};

}  // namespace nimbrel
