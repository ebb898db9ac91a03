/*
 * Checks how work reaches one thread from others, how timed waits behave, and how observers are
 * notified. The loops have no thread of their own here: a posted step sits in the queue until the
 * test thread calls run or runUntil, so the tests can post first and look at plain variables
 * afterwards. MainThread and RepeatingTimer get the loop only through its dispatcher function,
 * which is why a test can also give them one that throws or is null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/RunLoop.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Runtime.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel {
namespace {

TEST(RunLoop, RunsPostedStepsInOrderOnTheThreadThatRunsIt) {
    RunLoop loop;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            loop.post([&, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
            });
        }
    });
    // Joining before the loop runs puts all three steps in the queue first. They then run on the
    // test thread inside runUntil, so order and ranOn need no lock.
    poster.join();
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 3; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunLoop, SurvivesAThrowingStepAndStopEndsRun) {
    RunLoop loop;
    bool after = false;
    loop.post([] { throw std::runtime_error("host bug"); });
    loop.post([&] { after = true; });
    loop.post([&] { loop.stop(); });
    loop.run();  // returns because of stop()
    EXPECT_TRUE(after);
    // Zero means that no step was left over: the throwing one was used up and not queued again.
    EXPECT_EQ(loop.poll(), 0u);
}

TEST(RunLoop, RunUntilGivesUpAtTheDeadline) {
    RunLoop loop;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 50ms));  // the deadline under test
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(RunLoop, DispatcherOutlivesTheLoopHarmlessly) {
    // Declared outside the inner block so that it is still there to be called once the loop has
    // been destroyed.
    std::function<void(std::function<void()>)> dispatch;
    {
        RunLoop loop;
        dispatch = loop.dispatcher();
    }
    bool ran = false;
    dispatch([&] { ran = true; });  // the queue is still alive; the step is never run
    EXPECT_FALSE(ran);
}

TEST(MainThread, PostRunsTheStepOnTheMainThreadNeverInline) {
    RunLoop loop;
    MainThread main(loop.dispatcher());
    std::thread::id stepThread;
    bool ranInline = true;
    bool ran = false;
    std::thread other([&] {
        main.post([&] {
            stepThread = std::this_thread::get_id();
            ran = true;
        });
    });
    other.join();
    // Posted from the main thread itself, the step still waits for the loop.
    main.post([&] { ranInline = false; });
    // Still true straight after the post, which shows that post returned before its step ran. An
    // inline call would have cleared it already.
    EXPECT_TRUE(ranInline);
    ASSERT_TRUE(loop.runUntil([&] { return ran && !ranInline; }, 5s));
    EXPECT_EQ(stepThread, std::this_thread::get_id());
}

TEST(MainThread, ADispatcherThatThrowsOrIsMissingDropsTheStepQuietly) {
    int refused = 0;
    MainThread throwing([&](std::function<void()>) {
        ++refused;
        throw std::runtime_error("host queue closed");
    });
    EXPECT_NO_THROW(throwing.post([] {}));
    EXPECT_EQ(refused, 1);
    MainThread missing(nullptr);
    EXPECT_NO_THROW(missing.post([] {}));
}

TEST(SleepFor, WaitsWithoutHoldingAPoolThread) {
    // Both pool threads sleep at once; if a wait blocked its thread the short one could not run.
    auto sleeper = [](std::chrono::milliseconds d) -> Task<void> { co_await test::sleepFor(d); };
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<void>> waits;
    // Fifty waits of 200 ms on two blocked threads would take 25 rounds, or 5 s, which is the
    // limit checked below. Waits that overlap end after little more than 200 ms.
    for (int i = 0; i < 50; ++i) {
        waits.push_back(asio::co_spawn(backgroundExecutor(), sleeper(200ms), asio::use_future));
    }
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RepeatingTimer, TicksOnTheMainThreadUntilDestroyed) {
    RunLoop loop;
    std::atomic<int> ticks{0};
    std::thread::id tickThread;
    auto timer = std::make_unique<RepeatingTimer>(MainThread(loop.dispatcher()), 10ms, [&] {
        tickThread = std::this_thread::get_id();
        ++ticks;
    });
    ASSERT_TRUE(loop.runUntil([&] { return ticks >= 3; }, 5s));
    EXPECT_EQ(tickThread, std::this_thread::get_id());
    timer.reset();
    // Copied after the reset, so a tick that was already queued and still ran would make the two
    // numbers differ.
    const int seen = ticks;
    // Scenario: no tick within 60 ms (six periods).
    EXPECT_FALSE(loop.runUntil([&] { return ticks != seen; }, 60ms))
        << "a tick ran after the timer was destroyed";
}

TEST(NotificationCenter, DeliversOnlyToLivingObservers) {
    NotificationCenter center;
    int alive = 0;
    int dead = 0;
    auto owner = std::make_shared<int>(1);
    auto gone = std::make_shared<int>(2);
    center.addObserver("bg", owner, [&] { ++alive; });
    center.addObserver("bg", gone, [&] { ++dead; });
    center.addObserver("other", owner, [&] { ++alive; });
    // Drops the only reference the test holds. If the center kept the object alive itself, dead
    // would become 1.
    gone.reset();
    center.post("bg");
    // One and not two, because the second living observer listens to another name.
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(dead, 0);
}

}  // namespace
}  // namespace nimbrel
