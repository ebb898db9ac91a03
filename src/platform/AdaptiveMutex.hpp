#pragma once

#include <mutex>

#include <pthread.h>

namespace nimbrel {

// For a lock that many threads take for a few dozen nanoseconds each (recording an event): a
// thread that finds it taken spins a little before it sleeps, so that a short hold seldom costs
// a futex call on either side. Where the C library has no such mutex, a plain one.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
class AdaptiveMutex {
  public:
    AdaptiveMutex() noexcept = default;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    // A default-kind mutex fails only when misused (a lock taken twice would be EDEADLK for an
    // error-checking one), so the result is not looked at, as std::mutex does in practice.
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
#else
using AdaptiveMutex = std::mutex;
#endif

}  // namespace nimbrel
