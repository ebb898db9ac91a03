// The tracker's sending task: one batch at a time from the queue's head to the sink, the
// sink's reports taken into the queue, and consent read from the store before each round.
#include "events/EventTracker.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events/EventQueue.hpp"

namespace nimbrel {

void EventTracker::spawnSender() {
    if (auto self = weak_from_this().lock()) {
        spawnDetached(sendLoop(std::move(self)));
        return;
    }
    std::lock_guard<AdaptiveMutex> guard(lock_);
    sending_ = false;  // being destroyed: nothing more is sent
}

Task<void> EventTracker::sendLoop(std::shared_ptr<EventTracker> self) {
    // Another process may have withdrawn consent meanwhile: the store says so (one small read,
    // on the pool, never on the network thread). Then nothing goes out, and what waits here is
    // forgotten.
    if (self->journal_ && !self->withdrawnKey_.empty()) {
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
        std::uint64_t fillsSeen = 0;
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
            fillsSeen = self->fills_;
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
            if (self->awaitReadAhead(fillsSeen)) {
                continue;  // a read ahead brought them (or some of them): look again
            }
            std::optional<std::vector<EventJournal::Group>> groups;
            try {
                groups = self->journal_->readGroupsBetween(missing->from, missing->to);
            } catch (...) {
                groups.reset();
            }
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            self->deliveryReads_ = false;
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
            delivered = co_await self->sink_->send(batch.firstSeq, batch.records, self->report_);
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
    lock_.assertHeld();
    if (readAhead_ != ReadAhead::none || deliveryReads_ || !journal_) {
        return;
    }
    readAhead_ = ReadAhead::queued;
    boost::asio::post(backgroundExecutor(), [self = shared_from_this(), range] {
        {
            std::lock_guard<AdaptiveMutex> guard(self->lock_);
            if (self->deliveryReads_ || !self->queue_->missingInLocked(range)) {
                // The delivery came first and reads (or has read) them itself.
                self->readAhead_ = ReadAhead::none;
                self->progress_.notify_all();
                return;
            }
            self->readAhead_ = ReadAhead::running;
        }
        std::optional<std::vector<EventJournal::Group>> groups;
        try {
            groups = self->journal_->readGroupsBetween(range.from, range.to);
        } catch (...) {
            groups.reset();  // the delivery reads them itself when they are due
        }
        std::lock_guard<AdaptiveMutex> guard(self->lock_);
        self->readAhead_ = ReadAhead::none;
        try {
            if (groups) {
                self->fillLocked(range, std::move(*groups));
            }
        } catch (...) {
            // Out of memory: the delivery reads them itself when they are due.
        }
        self->progress_.notify_all();  // a delivery may wait for it (awaitReadAhead)
    });
}

bool EventTracker::awaitReadAhead(std::uint64_t fillsSeen) {
    std::unique_lock<AdaptiveMutex> lock(lock_);
    if (readAhead_ == ReadAhead::running) {
        // Reading the same rows again would double the work: wait for the read under way.
        progress_.wait(lock, [&] { return readAhead_ != ReadAhead::running; });
    }
    if (fills_ != fillsSeen) {
        return true;
    }
    // None, or one still queued, maybe behind this very thread on the pool: the delivery reads
    // itself, and a read ahead that starts meanwhile leaves the rows to it.
    deliveryReads_ = true;
    return false;
}

void EventTracker::fillLocked(EventQueue::Range range, std::vector<EventJournal::Group> groups) {
    lock_.assertHeld();
    for (const EventJournal::Group& group : groups) {
        readBack_ += group.count;
    }
    queue_->fillLocked(range, std::move(groups));
    ++fills_;
}

bool EventTracker::withdrawnInStore() {
    if (!journal_ || withdrawnKey_.empty()) {
        return false;
    }
    // Delivery does not need the store, so this never waits long for it: a write of this
    // process holds it for a moment (tried again for up to 20 ms); one that waits for another
    // process holds it for seconds, and then what the writer's last transaction read counts.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::optional<bool> withdrawn = journal_->store().tryBoolean(withdrawnKey_)) {
            return *withdrawn;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return journal_->withdrawnSeen();
}

void EventTracker::SinkReport::delivered(std::uint64_t end) {
    std::lock_guard<AdaptiveMutex> guard(tracker_.lock_);
    tracker_.advanceHeadLocked(end);
}

void EventTracker::SinkReport::refused(std::string_view record, long status, std::uint64_t end) {
    std::lock_guard<AdaptiveMutex> guard(tracker_.lock_);
    tracker_.writer_.keepRefusedLocked({std::string(record), status});
    tracker_.advanceHeadLocked(end);
}

void EventTracker::SinkReport::retried() {
    std::lock_guard<AdaptiveMutex> guard(tracker_.lock_);
    tracker_.queue_->noteBehindLocked();
}

void EventTracker::advanceHeadLocked(std::uint64_t end) {
    lock_.assertHeld();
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

}  // namespace nimbrel
