// The tracker's part of the process's exit: when the store cannot keep what is queued, one
// last delivery of it, within the exit hook's deadline.
#include "events/EventTracker.hpp"

#include <chrono>
#include <mutex>

namespace nimbrel {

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

}  // namespace nimbrel
