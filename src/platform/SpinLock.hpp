#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nimbrel {

// For a lock that one thread takes on every call and another only now and then for a moment
// (a recording thread's staging buffer and a drain): taking it is one exchange and letting it
// go one store, where a mutex costs a call into the C library and an exchange each way. A
// thread that finds it taken spins briefly, then yields, so a holder that was preempted is not
// spun against.
class SpinLock {
  public:
    SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
            while (held_.load(std::memory_order_relaxed)) {
                if (spins < kSpins) {
                    relax();
                    ++spins;
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

  private:
    static constexpr int kSpins = 128;
    static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    std::atomic<bool> held_{false};
};

}  // namespace nimbrel
