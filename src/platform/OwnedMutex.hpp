#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace nimbrel {

// A mutex that, in a debug build (NDEBUG not defined), knows which thread holds it, so that a
// function that needs it held says so on entry (assertHeld()) and a call without it stops there
// instead of racing unseen. A release build keeps and writes nothing beyond `Native`'s own.
//
// The holder stays right wherever the lock is let go and taken again through it: a
// condition_variable_any's wait (which unlocks and locks the std::unique_lock it is given), a
// try_lock that failed (nothing taken, nothing noted), a std::unique_lock moved on its thread
// (the lock's holder is the thread, not the unique_lock). A lock let go on another thread than
// the one that took it is a fault of the caller's whatever the mutex; here it reads as not held.
template <class Native>
class OwnedMutex {
  public:
    OwnedMutex() = default;
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    void lock() noexcept(noexcept(native_.lock())) {
        native_.lock();
        noteTaken();
    }
    bool try_lock() noexcept(noexcept(native_.try_lock())) {
        if (!native_.try_lock()) {
            return false;
        }
        noteTaken();
        return true;
    }
    void unlock() noexcept {
        noteReleased();
        native_.unlock();
    }

    // Stops a debug build when the calling thread does not hold the lock; nothing in a release
    // build.
    void assertHeld() const noexcept { assert(heldByThisThread() && "the lock is not held"); }

#ifndef NDEBUG
    bool heldByThisThread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#endif

  private:
#ifndef NDEBUG
    // Relaxed is enough: only the holder writes its own id, and a thread always reads its own
    // last write (or a later one), so it never finds itself the holder after it let go.
    void noteTaken() noexcept {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void noteReleased() noexcept {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    std::atomic<std::thread::id> owner_{std::thread::id()};
#else
    void noteTaken() noexcept {}
    void noteReleased() noexcept {}
#endif
    Native native_;
};

}  // namespace nimbrel
