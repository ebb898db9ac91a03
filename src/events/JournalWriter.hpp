#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "events/EventJournal.hpp"
#include "events/EventQueue.hpp"

namespace nimbrel {

// The thread that keeps the journal in step with the queue: it wakes on a recording, gathers
// for a moment, then in one transaction appends the segments it has not stored, moves the
// head past what was delivered (removing the rows wholly behind it), and keeps refused events
// aside. A failed transaction changes nothing and is tried again later. When it held a head
// move, the head alone is tried at once (a tiny write can succeed on a full disk where the
// appends cannot), and failing that it is kept beside the store (EventJournal::keepHead), so
// that a later launch resends nothing that was delivered.
//
// Shares the queue's lock: methods named ...Locked need queue.mutex() held. It signals
// `progress` (waited on under that lock) whenever something was stored.
class JournalWriter {
  public:
    struct Timing {
        std::chrono::milliseconds gather;  // how long it gathers before a transaction
        std::chrono::milliseconds retry;   // how long it waits after the store failed
    };

    // A null journal stores nothing (what it is handed counts as stored at once).
    JournalWriter(std::shared_ptr<EventQueue> queue, EventJournal* journal, Timing timing,
                  std::condition_variable_any& progress);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // What the journal holds at start: the head and the end of its events.
    void startAt(std::uint64_t head, std::uint64_t end) noexcept;
    // Starts the thread; `first` runs on it before anything is written (reading the stored
    // events back).
    void start(std::function<void()> first);

    // True while it waits for work: a recording then wakes it (under the lock).
    bool idle() const noexcept { return idle_.load(); }
    void wakeLocked();
    // Store everything now, without gathering first.
    void storeNowLocked();
    void keepRefusedLocked(EventJournal::Refused refused);
    // Forget every stored event (the queue was discarded).
    void discardLocked();

    bool hasWorkLocked() const;
    // Everything numbered below `end` is stored and the stored head is at least `head` (or
    // nothing is left to write).
    bool storedLocked(std::uint64_t end, std::uint64_t head) const;
    // The last transaction failed (and none succeeded since): waiting for it to store more is
    // waiting for a store known to fail.
    bool failingLocked() const noexcept {
        queue_->mutex().assertHeld();
        return failing_;
    }
    // How many queued events are neither delivered nor stored.
    std::uint64_t unstoredLocked() const;
    // Everything numbered below this is stored or delivered (a moment's view, without the
    // lock).
    std::uint64_t storedEnd() const noexcept {
        return storedEndSeen_.load(std::memory_order_relaxed);
    }
    // Waits, the lock held, until `roomy` holds after one of its transactions, or until
    // `deadline`; not at all (or no longer) while the store fails, a transaction waits for
    // another connection's lock or has taken over 50 ms so far, or it stops. True when it
    // waited.
    bool waitForRoomLocked(std::unique_lock<AdaptiveMutex>& lock,
                           std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& roomy);

    // Lets it store what is left (until the deadline), then stops and joins the thread. Takes
    // the lock itself. Idempotent.
    void stop(std::chrono::steady_clock::time_point deadline);

  private:
    void run(const std::function<void()>& first);
    // After a failed transaction: the head where a later launch finds it.
    enum class HeadKept { no, inTables, aside };
    HeadKept keepHead(std::uint64_t head, bool tablesFirst);
    void gatherLocked(std::unique_lock<AdaptiveMutex>& lock);

    const std::shared_ptr<EventQueue> queue_;
    EventJournal* const journal_;
    const Timing timing_;
    std::condition_variable_any& progress_;
    std::condition_variable_any wake_;  // it waits here
    std::atomic<bool> idle_{false};     // written under the lock
    // Guarded by the queue's lock: everything before `storedEnd_` is stored or delivered;
    // `storedHead_` is the head as the store has it.
    std::uint64_t storedEnd_ = 0;
    std::atomic<std::uint64_t> storedEndSeen_{0};  // storedEnd_, for recordings
    std::uint64_t storedHead_ = 0;
    std::condition_variable_any room_;  // recordings far ahead of the store wait here
    int roomWaiters_ = 0;
    // When the transaction under way began (none: nothing is being written).
    std::optional<std::chrono::steady_clock::time_point> applyingSince_;
    std::uint64_t keptHead_ = 0;  // the last head kept by keepHead() (the writer's own)
    std::vector<EventJournal::Refused> refused_;
    bool discardRequested_ = false;
    bool storeNowRequested_ = false;
    bool failing_ = false;
    std::uint64_t attempts_ = 0;  // transactions tried
    bool finishing_ = false;      // stop() is waiting for the last writes
    bool stop_ = false;
    std::size_t letGo_ = 0;  // bytes of records let go of since memory was last handed back
    std::thread thread_;
};

}  // namespace nimbrel
