#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "platform/AdaptiveMutex.hpp"

namespace nimbrel {

// The undelivered events in recording order, each with its number: events numbered
// [head, end) are queued. A recording stages its event in its own thread's buffer and writes
// nothing that another recording thread reads, so that recording threads never wait for each
// other, the queue's lock or one another's cache lines (one shared counter, taken by every
// recording, cost three times the whole recording on 4 threads). A drain (the writer's, a
// delivery's, a reader's) numbers what is staged and moves it into the queue: each thread's
// events in their order; those of different threads by the drain they were staged before (a
// recording marks the drain count it read: one made after another thread's recording came back
// is never numbered before it) and then by their timestamps. Delivery takes a batch from the
// head and advances it; the writer takes the segments not yet stored. One rule,
// deliveryDueLocked(), says whether the delivery should send now.
//
// Methods named ...Locked need mutex() held; the others take what they need themselves.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    static constexpr std::size_t kBatchSize = 100;  // a full batch: the delivery trigger
    // A backlog the service's failures left (see noteBehindLocked) goes in requests of up to
    // this many events once two full batches wait (the delivery keeps each body within 1 MiB,
    // and a batch ends where memory let go of the records): with one request at a time and the
    // retry waits between attempts, batches of 100 fall far behind a steady recording when a
    // third of the requests fail.
    static constexpr std::size_t kBacklogBatchSize = 1000;
    // With a store that keeps events, memory holds about this much of the queue from the head
    // (the records and each one's end), besides what is not stored yet; the rest is read back
    // from the journal, ahead of its turn. A burst of 100,000 events of the usual size (about
    // 70 bytes) fits: while the service and the writer keep up with it, nothing is read back.
    // A smaller window (2 MiB, or 4,000 events) let most of such a burst go once it was stored
    // and read it all back.
    static constexpr std::size_t kWindowBytes = 8 * 1024 * 1024;

    // A run of consecutive events, records back to back. Appended to under the lock while
    // open; immutable once sealed, so senders and the writer read it without the lock.
    struct Segment {
        std::uint64_t firstSeq = 0;
        EventJournal::Group group;        // records back to back; count = records so far
        std::vector<std::uint32_t> ends;  // where each record ends
        bool sealed = false;
        bool written = false;   // in the journal
        bool resident = true;   // false: only its place is kept, the records are in the journal
        std::size_t bytes = 0;  // its records' size, kept when they are let go
        std::uint64_t endSeq() const noexcept { return firstSeq + group.count; }
        std::string_view record(std::size_t i) const noexcept;
    };
    using SegmentPtr = std::shared_ptr<Segment>;

    // The records of one request, [firstSeq, firstSeq + records.size()); `keep` holds the
    // segments they point into.
    struct Batch {
        std::uint64_t firstSeq = 0;
        std::vector<std::string_view> records;
        std::vector<SegmentPtr> keep;
    };

    // `windowBytes`: the window (kWindowBytes; tests give a smaller one).
    static std::shared_ptr<EventQueue> create(std::size_t windowBytes = kWindowBytes);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Guards the queue; held for appends, drains, taking a batch and the writer's snapshot.
    AdaptiveMutex& mutex() const noexcept { return mutex_; }

    // Numbers continue from a journal's: [head, end) are stored and come back by restore.
    void startAt(std::uint64_t head, std::uint64_t end);
    // The stored events read back (older than anything recorded since): sealed, written.
    void restoreLocked(std::vector<EventJournal::Group> groups);
    // The stored events by their places only (read back when their turn comes); from then on
    // memory holds a window of the queue (see evictLocked).
    void restoreSpansLocked(const std::vector<EventJournal::Span>& spans);

    // Bounded memory. Stored segments beyond the window (and beyond the next batch) let go of
    // their records; only with a store that keeps them (setBoundedLocked), and not while pinned.
    void setBoundedLocked(bool bounded) noexcept {
        mutex_.assertHeld();
        bounded_ = bounded;
    }
    // Returns how many bytes of records it let go of.
    std::size_t evictLocked();
    // The numbers [from, to) to read back: for the delivery, once a place comes within the
    // next batch or the window's first half, the places from there to the window's end (so a
    // read brings half a window or more, and the writer does not let it go again); for `all`,
    // the first run of places anywhere.
    struct Range {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
    };
    std::optional<Range> missingLocked(bool all = false) const;
    // Whether the next batch would reach `seq`: a range that begins later can be read while
    // the batches before it go out.
    bool nextBatchReachesLocked(std::uint64_t seq) const noexcept;
    // Whether a place in `range` still waits to be read back.
    bool missingInLocked(Range range) const noexcept;
    // Puts the groups read back for `range` in place of its places (a place without its group,
    // a damaged one, goes: its numbers are passed over).
    void fillLocked(Range range, std::vector<EventJournal::Group> groups);
    // While pinned (by each reader that reads everything back), nothing is let go of.
    void pinLocked(bool pinned) noexcept {
        mutex_.assertHeld();
        pins_ += pinned ? 1 : -1;
    }

    // Recording: puts `record` in this thread's buffer; false once closed. `flagKey` (the first
    // launch's) rides with the event to the writer. `leftFullBatch`: the event left a full
    // batch or more waiting, so it asks for everything up to itself (with its record:
    // deliveryDueLocked sees the ask once a drain took it). Below a full batch the count is
    // exact, the events of every thread included; above it, another thread's events count once
    // its chunk is full or drained.
    struct StageNote {
        bool leftFullBatch = false;
        bool newChunk = false;  // the event began a chunk of this thread's buffer
    };
    // `recordedAt` orders it among other threads' events (the clock read its timestamp came
    // from, to the nanosecond: the timestamp itself is only as fine as a double allows); the
    // other form reads the clock itself.
    bool stage(std::string_view record, std::chrono::system_clock::time_point recordedAt,
               std::string* flagKey, StageNote* note = nullptr);
    bool stage(std::string_view record, std::string* flagKey, StageNote* note = nullptr) {
        return stage(record, std::chrono::system_clock::now(), flagKey, note);
    }
    // About the number the next event gets (every staged event but those of chunks still
    // filling once a full batch waits), and the head as staged recordings see it: read
    // without the lock, so only a moment's view.
    std::uint64_t claimedEnd() const noexcept { return counted_.load(std::memory_order_relaxed); }
    std::uint64_t headSeen() const noexcept { return headSeen_.load(std::memory_order_relaxed); }
    // Numbers everything staged before it began and moves it into the queue.
    void drainLocked() noexcept;
    // Staged events not yet drained (the writer and the readers drain them first).
    bool hasUndrainedLocked() const;

    // Delivery. Asks for everything queued now (a flush, a tick).
    void askAllLocked() noexcept {
        mutex_.assertHeld();
        target_ = end_;
    }
    // Something is undelivered, and either it was asked for or a full batch waits.
    bool deliveryDueLocked() noexcept;
    // A delivery was asked for (a flush, a tick, a recording that left a full batch): what
    // starts one. A backlog alone, as a launch finds it, asks for nothing.
    bool askedLocked() noexcept;
    // Up to a full batch from the head (numbers no event has are passed over); behind, up to
    // a backlog batch.
    Batch takeBatchLocked();
    // A request needed more than one attempt, or failed: the delivery is behind until the
    // queue is down to less than a full batch again.
    void noteBehindLocked() noexcept {
        mutex_.assertHeld();
        behind_ = true;
    }
    bool behindLocked() const noexcept {
        mutex_.assertHeld();
        return behind_;
    }
    // The head moves to `end`; false when it was there already (forgotten meanwhile).
    bool advanceLocked(std::uint64_t end);
    // Forgets every queued event (consent withdrawn).
    void discardLocked();

    // The writer. The segments not yet in the journal (sealed now), and, once they are
    // stored, marking them so; the first launch's flag recorded with an event, if any.
    // At most about `maxBytes` of them, oldest first (at least one): a burst is stored in
    // steps, and each stored step may leave memory. `more`: some were left for the next step.
    std::vector<SegmentPtr> unwrittenLocked(std::size_t maxBytes, bool& more);
    bool hasUnwrittenLocked() const;
    std::size_t unwrittenBytesLocked() const;
    std::string& pendingFlagLocked() noexcept {
        mutex_.assertHeld();
        return pendingFlag_;
    }

    std::uint64_t headLocked() const noexcept {
        mutex_.assertHeld();
        return head_;
    }
    std::uint64_t endLocked() const noexcept {
        mutex_.assertHeld();
        return end_;
    }
    bool emptyLocked() const noexcept {
        mutex_.assertHeld();
        return head_ >= end_;
    }
    std::vector<EventPayload> eventsLocked() const;
    std::size_t countLocked() const;
    std::size_t residentBytesLocked() const;  // records held in memory

    // No more recordings (and no spare segment kept).
    void closeLocked() noexcept;

  private:
    struct Staging;
    struct Staged;
    explicit EventQueue(std::size_t windowBytes);
    Staging& stagingHere();
    void drainBeforeLocked(std::uint64_t epoch);
    void appendToSegmentsLocked(std::uint64_t seq, std::string_view record);
    void prepareSpare();
    std::size_t nextBatchSizeLocked() const noexcept;

    const std::uint64_t id_;  // tells this queue from an earlier one at the same address
    const std::size_t windowBytes_;
    // Every recording reads these, each on a cache line of its own, which other threads write
    // seldom: a chunk of a thread's buffer at a time, a drain, a delivered batch.
    // The end of the queue had every staged event been drained, less those of chunks that are
    // still filling while a full batch waits (the recordings below a full batch add theirs).
    alignas(64) std::atomic<std::uint64_t> counted_{0};
    // How many drains began: a recording marks its event with it.
    alignas(64) std::atomic<std::uint64_t> epoch_{0};
    alignas(64) std::atomic<std::uint64_t> headSeen_{0};  // head_, for staged recordings
    std::atomic<bool> closed_{false};
    // How many record ends a new full segment reserves: a little more than the last full one
    // held (a push_back beyond it grows the vector, under the lock, once).
    std::atomic<std::size_t> endsHint_{SIZE_MAX};
    alignas(64) mutable std::mutex stagingsMutex_;
    std::vector<std::shared_ptr<Staging>> stagings_;  // one per recording thread
    std::shared_ptr<Staging> shared_;                 // for threads that are ending

    mutable AdaptiveMutex mutex_;
    std::deque<SegmentPtr> segments_;  // oldest first; the first may begin before the head
    SegmentPtr spare_;                 // the next full-size segment, its memory already mapped
    bool spareComing_ = false;         // the pool is preparing it
    std::uint64_t head_ = 0;           // the first undelivered number
    std::uint64_t end_ = 0;            // the next number to queue: drained so far
    std::uint64_t target_ = 0;         // delivery was asked for up to here
    // The end of the latest staged recording that left a full batch or more waiting, as far
    // as drains took them. Each thread's asks travel with its records: a shared mark written
    // by every recording of a burst would bounce between their caches.
    std::uint64_t askedEnd_ = 0;
    std::string pendingFlag_;
    bool bounded_ = false;
    bool behind_ = false;
    int pins_ = 0;
};

}  // namespace nimbrel
