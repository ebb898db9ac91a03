// JournalWriter: the writer thread's loop (wake, gather, one transaction, what it stored
// marked in the queue), the head kept after a failed write, and the waits on it of recordings
// far ahead and of stop.
#include "events/JournalWriter.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <pthread.h>

#include "platform/Runtime.hpp"

namespace nimbrel {
namespace {

// One transaction stores about this much of a burst; memory lets it go once it is stored.
constexpr std::size_t kStepBytes = 1024 * 1024;
// While gathering, how often the writer looks whether a burst has filled a step.
constexpr std::chrono::milliseconds kGatherSlice{10};
// After letting this much go, the freed memory is handed back to the system.
constexpr std::size_t kTrimBytes = 8 * 1024 * 1024;

}  // namespace

JournalWriter::JournalWriter(std::shared_ptr<EventQueue> queue, EventJournal* journal,
                             Timing timing, std::condition_variable_any& progress)
    : queue_(std::move(queue)), journal_(journal), timing_(timing), progress_(progress) {}

JournalWriter::~JournalWriter() {
    stop(std::chrono::steady_clock::now());
}

void JournalWriter::startAt(std::uint64_t head, std::uint64_t end) noexcept {
    storedHead_ = head;
    storedEnd_ = end;
    storedEndSeen_ = end;
}

void JournalWriter::start(std::function<void()> first) {
    thread_ = std::thread([this, first = std::move(first)] { run(first); });
}

void JournalWriter::wakeLocked() {
    queue_->mutex().assertHeld();
    idle_ = false;
    wake_.notify_one();
}

void JournalWriter::storeNowLocked() {
    queue_->mutex().assertHeld();
    storeNowRequested_ = true;
    wakeLocked();
}

void JournalWriter::keepRefusedLocked(EventJournal::Refused refused) {
    queue_->mutex().assertHeld();
    refused_.push_back(std::move(refused));
    if (idle_) {
        wakeLocked();
    }
}

void JournalWriter::discardLocked() {
    queue_->mutex().assertHeld();
    discardRequested_ = true;
    wakeLocked();
}

bool JournalWriter::hasWorkLocked() const {
    queue_->mutex().assertHeld();
    return queue_->headLocked() != storedHead_ || !refused_.empty() ||
           !queue_->pendingFlagLocked().empty() || discardRequested_ ||
           queue_->hasUndrainedLocked() || queue_->hasUnwrittenLocked();
}

bool JournalWriter::storedLocked(std::uint64_t end, std::uint64_t head) const {
    queue_->mutex().assertHeld();
    return (storedEnd_ >= end && storedHead_ >= head) || !hasWorkLocked();
}

bool JournalWriter::waitForRoomLocked(std::unique_lock<AdaptiveMutex>& lock,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& roomy) {
    queue_->mutex().assertHeld();
    auto done = [&] { return failing_ || finishing_ || stop_ || roomy(); };
    // A transaction that waits for another connection's lock, or one this long (a disk that
    // stalls), makes no room: the store is failing in all but name, and a recording waiting
    // for it would wait for nothing (each one beginning a chunk, until the 50 ms had passed).
    constexpr std::chrono::milliseconds kStuck{50};
    if (done() ||
        (applyingSince_ && ((journal_ && journal_->store().waitsForAnotherConnection()) ||
                            std::chrono::steady_clock::now() - *applyingSince_ > kStuck))) {
        return false;
    }
    if (!applyingSince_) {
        wakeLocked();  // gathering more would only make the recording wait longer
    }
    ++roomWaiters_;
    room_.wait_until(lock, deadline, done);
    --roomWaiters_;
    return true;
}

std::uint64_t JournalWriter::unstoredLocked() const {
    queue_->mutex().assertHeld();
    const std::uint64_t from = std::max(queue_->headLocked(), storedEnd_);
    const std::uint64_t end = queue_->endLocked();
    return end > from ? end - from : 0;
}

void JournalWriter::stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<AdaptiveMutex> lock(queue_->mutex());
    if (stop_) {
        return;
    }
    finishing_ = true;
    storeNowRequested_ = true;
    wakeLocked();
    room_.notify_all();
    // A failing store gets one more try, not the whole deadline.
    const std::uint64_t attempts = attempts_;
    progress_.wait_until(lock, deadline,
                         [&] { return !hasWorkLocked() || (failing_ && attempts_ != attempts); });
    stop_ = true;
    wake_.notify_all();
    lock.unlock();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

JournalWriter::HeadKept JournalWriter::keepHead(std::uint64_t head, bool tablesFirst) {
    // What was delivered must not be sent again by a later launch: the head alone is one small
    // row, which a nearly full disk may still take; else a record rewritten in place beside
    // the store holds it until the tables can.
    try {
        EventJournal::Write move;
        move.head = head;
        move.moveHead = true;
        move.keepRows = true;
        if (tablesFirst && journal_->apply(move)) {
            return HeadKept::inTables;
        }
        return journal_->keepHead(head) ? HeadKept::aside : HeadKept::no;
    } catch (...) {
        return HeadKept::no;
    }
}

void JournalWriter::gatherLocked(std::unique_lock<AdaptiveMutex>& lock) {
    queue_->mutex().assertHeld();
    // Gather what else is recorded meanwhile: one transaction for all of it, unless a burst
    // fills a step first (its records would otherwise all wait in memory).
    const auto until = std::chrono::steady_clock::now() + timing_.gather;
    while (!storeNowRequested_ && !stop_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        wake_.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(until - now, kGatherSlice));
        queue_->drainLocked();
        if (queue_->unwrittenBytesLocked() >= kStepBytes) {
            return;
        }
    }
}

void JournalWriter::run(const std::function<void()>& first) {
    pthread_setname_np(pthread_self(), "nimbrel-journal");
    markBackgroundThread();
    if (first) {
        first();
    }
    std::unique_lock<AdaptiveMutex> lock(queue_->mutex());
    bool backlog = false;  // the last write left some unwritten: the next one follows at once
    while (true) {
        if (!hasWorkLocked()) {
            storeNowRequested_ = false;
            progress_.notify_all();
            if (stop_) {
                return;
            }
            // Set before the numbers are read again: a recording reads it after taking its number.
            idle_ = true;
            wake_.wait(lock, [&] { return !idle_ || stop_ || queue_->hasUndrainedLocked(); });
            idle_ = false;
            continue;
        }
        if (failing_ && !storeNowRequested_ && !stop_) {
            // After a failure, wait longer before the store is tried again.
            wake_.wait_for(lock, timing_.retry, [&] { return storeNowRequested_ || stop_; });
        } else if (!storeNowRequested_ && !stop_ && !backlog) {
            gatherLocked(lock);
        }
        queue_->drainLocked();
        EventJournal::Write write;
        // Sealed: their bytes are read below without the lock.
        // A burst larger than a step is stored in steps, one after another, without gathering.
        std::vector<EventQueue::SegmentPtr> batch = queue_->unwrittenLocked(kStepBytes, backlog);
        for (const EventQueue::SegmentPtr& segment : batch) {
            write.groups.push_back(&segment->group);
        }
        write.head = queue_->headLocked();
        write.moveHead = write.head != storedHead_;
        write.refused = std::move(refused_);
        refused_.clear();
        // The first launch's flag goes with the last of the events: never before its event.
        write.setFlag = backlog ? std::string() : queue_->pendingFlagLocked();
        write.discardAll = discardRequested_;
        const std::uint64_t upTo = backlog ? batch.back()->endSeq() : queue_->endLocked();
        applyingSince_ = std::chrono::steady_clock::now();
        lock.unlock();
        bool ok = true;
        try {
            ok = !journal_ || journal_->apply(write);
        } catch (...) {
            ok = false;
        }
        lock.lock();
        applyingSince_.reset();
        ++attempts_;
        if (!ok) {
            // Nothing was written: everything stays to be written, the refused events first.
            refused_.insert(refused_.begin(), std::make_move_iterator(write.refused.begin()),
                            std::make_move_iterator(write.refused.end()));
            failing_ = true;
            // Those who wait for the store learn now that it fails; the next try comes after
            // the retry wait (or the next request to store now), never at once again.
            storeNowRequested_ = false;
            progress_.notify_all();
            room_.notify_all();
            if (write.moveHead && journal_ && write.head != keptHead_) {
                // Stopping: straight to the record beside the store, which never waits for a
                // lock another process holds.
                const bool tablesFirst = !finishing_;
                lock.unlock();
                const HeadKept kept = keepHead(write.head, tablesFirst);
                lock.lock();
                if (kept != HeadKept::no) {
                    keptHead_ = write.head;
                }
                if (kept == HeadKept::inTables) {
                    storedHead_ = write.head;
                    progress_.notify_all();
                }
            }
            if (stop_) {
                return;  // stopping: what is not stored now is not stored
            }
            continue;
        }
        failing_ = false;
        for (const EventQueue::SegmentPtr& segment : batch) {
            segment->written = true;
        }
        batch.clear();
        // What is stored now need not stay in memory.
        letGo_ += queue_->evictLocked();
        storedHead_ = write.head;
        storedEnd_ = std::max(storedEnd_, upTo);
        storedEndSeen_.store(storedEnd_, std::memory_order_relaxed);
        if (queue_->pendingFlagLocked() == write.setFlag) {
            queue_->pendingFlagLocked().clear();
        }
        if (write.discardAll && queue_->headLocked() == write.head) {
            discardRequested_ = false;
        }
        progress_.notify_all();
        if (roomWaiters_ > 0) {
            room_.notify_all();
        }
        if (letGo_ >= kTrimBytes) {
            // A burst's segments are freed by this thread and allocated by the recording ones:
            // without handing the freed pages back, the process's size would keep the burst's
            // peak and grow by what lands in other arenas.
            letGo_ = 0;
            lock.unlock();
            releaseFreedMemory();
            lock.lock();
        }
    }
}

}  // namespace nimbrel
