#pragma once

#include <mutex>

#include <pthread.h>

#include "platform/OwnedMutex.hpp"

namespace nimbrel {

#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
namespace detail {

// glibc's adaptive mutex: a thread that finds it taken spins a little before it sleeps.
class AdaptivePthreadMutex {
  public:
    AdaptivePthreadMutex() noexcept = default;
    ~AdaptivePthreadMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptivePthreadMutex(const AdaptivePthreadMutex&) = delete;
    AdaptivePthreadMutex& operator=(const AdaptivePthreadMutex&) = delete;

    // A default-kind mutex fails only when misused (a lock taken twice would be EDEADLK for an
    // error-checking one), so the result is not looked at, as std::mutex does in practice.
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace detail
#endif

// For a lock that many threads take for a few dozen nanoseconds each (recording an event): a
// thread that finds it taken spins a little before it sleeps, so that a short hold seldom costs
// a futex call on either side. Where the C library has no such mutex, a plain one. Its holder
// is known in a debug build (OwnedMutex), so that the ...Locked functions check for it.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
using AdaptiveMutex = OwnedMutex<detail::AdaptivePthreadMutex>;
#else
using AdaptiveMutex = OwnedMutex<std::mutex>;
#endif

}  // namespace nimbrel
