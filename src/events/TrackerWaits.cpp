// The tracker's waits: for delivery (flushAndWait, by the head it waits for), for storage
// (storeNow) and for the writer at stop, each with its deadline.
#include "events/EventTracker.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/NimbrelLog.hpp"

namespace nimbrel {

void EventTracker::waitForHeadLocked(std::unique_lock<AdaptiveMutex>& lock, std::uint64_t target,
                                     std::uint64_t failedBefore,
                                     std::chrono::steady_clock::time_point deadline) {
    lock_.assertHeld();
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
    if (sink_ && first) {
        sink_->stop();  // a batch under way sends no more (its completion takes the lock)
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

}  // namespace nimbrel
