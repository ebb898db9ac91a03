#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/AdaptiveMutex.hpp"
#include "platform/OwnedMutex.hpp"

using namespace std::chrono_literals;

namespace nimbrel {
namespace {

#ifndef NDEBUG

// Both kinds the library uses: the adaptive one (glibc's, or std::mutex where there is none)
// and the plain one.
template <class Mutex>
class OwnedMutexTest : public ::testing::Test {};
using Kinds = ::testing::Types<AdaptiveMutex, OwnedMutex<std::mutex>>;
TYPED_TEST_SUITE(OwnedMutexTest, Kinds);

// Runs `check` on a thread of its own and returns what it found.
bool onAnotherThread(const std::function<bool()>& check) {
    bool result = false;
    std::thread other([&] { result = check(); });
    other.join();
    return result;
}

TYPED_TEST(OwnedMutexTest, KnowsItsHolderThroughLockTryLockAndUnlock) {
    TypeParam mutex;
    EXPECT_FALSE(mutex.heldByThisThread());
    mutex.lock();
    EXPECT_TRUE(mutex.heldByThisThread());
    // Another thread neither holds it nor takes it; its failed try_lock changes nothing.
    EXPECT_FALSE(onAnotherThread([&] { return mutex.heldByThisThread(); }));
    EXPECT_FALSE(onAnotherThread([&] { return mutex.try_lock() || mutex.heldByThisThread(); }));
    EXPECT_TRUE(mutex.heldByThisThread());
    mutex.unlock();
    EXPECT_FALSE(mutex.heldByThisThread());

    ASSERT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.heldByThisThread());
    mutex.unlock();
    EXPECT_FALSE(mutex.heldByThisThread());
}

TYPED_TEST(OwnedMutexTest, AnotherThreadsHoldIsNotThisThreads) {
    TypeParam mutex;
    std::promise<void> taken;
    std::promise<void> done;
    std::thread holder([&] {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(mutex.heldByThisThread());
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(mutex.heldByThisThread());
    done.set_value();
    holder.join();
    EXPECT_FALSE(mutex.heldByThisThread());
}

// A wait lets the lock go (another thread takes it meanwhile) and takes it back: the waiter
// is the holder again when the wait returns, woken or timed out.
TYPED_TEST(OwnedMutexTest, TheWaiterHoldsItAgainAfterAConditionWait) {
    TypeParam mutex;
    std::condition_variable_any changed;
    bool ready = false;
    std::unique_lock lock(mutex);
    std::thread other([&] {
        std::lock_guard guard(mutex);  // only while the waiter waits
        EXPECT_TRUE(mutex.heldByThisThread());
        ready = true;
        changed.notify_all();
    });
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return ready; }));
    EXPECT_TRUE(mutex.heldByThisThread());
    other.join();

    EXPECT_FALSE(changed.wait_for(lock, 1ms, [] { return false; }));
    EXPECT_TRUE(mutex.heldByThisThread());
    lock.unlock();
    EXPECT_FALSE(mutex.heldByThisThread());
}

TYPED_TEST(OwnedMutexTest, AMovedUniqueLockStillHoldsIt) {
    TypeParam mutex;
    std::unique_lock first(mutex);
    std::unique_lock second(std::move(first));
    EXPECT_TRUE(mutex.heldByThisThread());
    std::unique_lock<TypeParam> third;
    third = std::move(second);
    EXPECT_TRUE(mutex.heldByThisThread());
    third.unlock();
    EXPECT_FALSE(mutex.heldByThisThread());
}

// What a ...Locked function's first line does when its caller forgot the lock.
TEST(OwnedMutexDeathTest, AssertHeldStopsUnlessThisThreadHoldsTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string name;
        std::function<void(AdaptiveMutex&)> before;
    };
    const std::vector<Case> cases = {
        {"never taken", [](AdaptiveMutex&) {}},
        {"let go", [](AdaptiveMutex& m) { std::lock_guard guard(m); }},
        {"held by another thread",
         [](AdaptiveMutex& m) {
             std::promise<void> taken;
             // Left holding it: the process ends at the assert.
             std::thread([&m, &taken] {
                 m.lock();
                 taken.set_value();
                 std::this_thread::sleep_for(1h);
             }).detach();
             taken.get_future().wait();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                AdaptiveMutex mutex;
                c.before(mutex);
                mutex.assertHeld();
            },
            "the lock is not held");
    }
    AdaptiveMutex mutex;
    std::lock_guard guard(mutex);
    mutex.assertHeld();  // held: nothing happens
}

#else

// A release build keeps nothing beside the mutex itself and checks nothing.
TEST(OwnedMutex, AReleaseBuildAddsNothing) {
    static_assert(sizeof(OwnedMutex<std::mutex>) == sizeof(std::mutex));
    OwnedMutex<std::mutex> mutex;
    mutex.assertHeld();
    std::lock_guard guard(mutex);
    mutex.assertHeld();
}

#endif

}  // namespace
}  // namespace nimbrel
