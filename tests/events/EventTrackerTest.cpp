// The tracker's policy on the in-memory sink: what a launch finds, what recording does (and
// in which order threads' events go), when a delivery starts (a full batch, a flush, the
// timer, the background move), and forgetting. TrackerWireTest.cpp has the tests whose point
// is what reaches the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "TrackerFixture.hpp"
#include "events/StoredLaunch.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Outcome = EventTracker::FlushOutcome;

class Tracker : public TrackerOnASink {};

TEST_F(Tracker, StartsWithTheStoredEventsKeepsThemAndSendsNothingUntilAFlush) {
    storeEvents(store, threeEvents());
    auto tracker = makeTracker();
    EXPECT_TRUE(sameEvents(tracker->queuedEvents(), threeEvents()));
    // Scenario: no batch within 200 ms.
    EXPECT_FALSE(sink->waitForBatches(1, 200ms)) << "construction sends nothing";
    EXPECT_TRUE(sameEvents(storedEvents(store), threeEvents()));

    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), (std::vector<std::string>{"app.install", "purchase", ""}));
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_EQ(storedNames(), std::vector<std::string>{}) << "a later launch re-sends nothing";
}

TEST_F(Tracker, EveryRecordingIsStoredByTheWriterWithoutAnyFlush) {
    auto tracker = makeTracker();
    track(*tracker, {"a", "b", "c"});
    EXPECT_TRUE(waitUntil([&] { return storedNames().size() == 3; }, 10s));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(sink->batches().empty());
}

TEST_F(Tracker, TheHundredthRecordingStartsADeliveryAndThe99thDoesNot) {
    auto tracker = makeTracker();
    track(*tracker, names("e", 0, 99));
    // Scenario: no batch within 300 ms.
    EXPECT_FALSE(sink->waitForBatches(1, 300ms)) << "the 99th recording started a delivery";
    track(*tracker, {"e99"});
    ASSERT_TRUE(sink->waitForBatches(1, 10s));
    EXPECT_TRUE(waitUntil([&] { return tracker->queuedEvents().empty(); }));
    EXPECT_EQ(sink->sizes(), std::vector<std::size_t>{100}) << "one batch of them all";
    EXPECT_EQ(sink->deliveredNames(), names("e", 0, 100));
}

// A recording that leaves a full batch or more waiting asks for everything up to and
// including itself: full batches, then the rest, one request at a time, no timer or flush.
TEST_F(Tracker, ARecordingAtTheThresholdSendsTheWholeQueueRestoredEventsIncluded) {
    storeEvents(store, events(names("restored", 0, 151)));
    sink->script({SinkOutcome::hold()});
    auto tracker = makeTracker();
    // Loaded, a full batch waiting, and still nothing sent: a launch is no trigger.
    ASSERT_EQ(tracker->pendingCount(), 151u);
    EXPECT_TRUE(noBatchWithin(200ms)) << "construction sent the stored backlog";
    track(*tracker, {"new"});
    ASSERT_TRUE(sink->waitForHeld(1));
    EXPECT_TRUE(noBatchWithin(100ms)) << "the rest left before the full batch was answered";
    ASSERT_TRUE(sink->release());
    auto expected = names("restored", 0, 151);
    expected.push_back("new");
    EXPECT_TRUE(waitUntil([&] { return tracker->pendingCount() == 0; }, 10s));
    EXPECT_EQ(sink->deliveredNames(), expected);
    EXPECT_EQ(sink->sizes(), (std::vector<std::size_t>{100, 52}));
}

// Threads that record at once while a batch is under way (their recordings staged apart):
// each of them left a full batch or more waiting, so all of it goes, with no flush.
TEST_F(Tracker, ThreadsRecordingPastTheThresholdDuringADeliveryAreAllSent) {
    sink->script({SinkOutcome::hold()});
    auto tracker = makeTracker();
    track(*tracker, names("first", 0, 100));
    ASSERT_TRUE(sink->waitForHeld(1));
    constexpr int kThreads = 4;
    constexpr int kEach = 513;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { track(*tracker, names("t" + std::to_string(t) + "-", 0, kEach)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(sink->release());
    const std::size_t total = 100 + kThreads * kEach;
    EXPECT_TRUE(waitUntil([&] { return tracker->pendingCount() == 0; }, 20s));
    EXPECT_EQ(sink->deliveredNames().size(), total);
    auto sizes = sink->sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), total % 100);
    sizes.pop_back();
    EXPECT_EQ(sizes, std::vector<std::size_t>(total / 100, 100));
}

TEST_F(Tracker, AnEventOver32KiBIsRefusedAtRecordingAndNothingElseChanges) {
    auto tracker = makeTracker();
    testing::internal::CaptureStdout();
    tracker->track(std::string(40 * 1024, 'n'), std::nullopt, std::nullopt);
    tracker->track("small", std::nullopt, StringMap{{"big", std::string(33 * 1024, 'v')}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Nimbrel] ERROR: 이벤트가 32 KiB를 넘어 기록하지 않았습니다: " +
                       std::string(64, 'n') +
                       "\n[Nimbrel] ERROR: 이벤트가 32 KiB를 넘어 기록하지 않았습니다: small\n");
    track(*tracker, {"fine"});
    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"fine"}));
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), (std::vector<std::string>{"fine"}));
}

// Recording never waits for the store: with the file locked by another connection every
// recording returns, and the writer stores them all once the lock is gone.
TEST_F(Tracker, ALockedStoreHoldsUpNoRecordingAndLosesNothing) {
    sink->setDefault(SinkOutcome::fail());  // nothing is delivered: everything must reach the store
    auto tracker = makeTracker();
    OtherConnection other(dir.file("store.sqlite"));
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    track(*tracker, names("e", 0, 1000));
    EXPECT_FALSE(tracker->storeNow(in(300ms))) << "the store is locked";
    other.exec("COMMIT");
    ASSERT_TRUE(tracker->storeNow(in(20s)));
    EXPECT_EQ(storedNames(), names("e", 0, 1000));
}

// Nor does a recording far ahead of such a store wait for the writer: its transaction waits
// for the other connection's lock and makes no room, however short a time it has waited.
TEST_F(Tracker, FarAheadOfALockedStoreNoRecordingWaitsForTheWriter) {
    sink->setDefault(SinkOutcome::fail());
    auto tracker = makeTracker();
    OtherConnection other(dir.file("store.sqlite"));
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    track(*tracker, {"first"});
    EXPECT_FALSE(tracker->storeNow(in(5ms))) << "the writer's transaction waits for the lock";
    const std::uint64_t farAhead = EventTracker::kMaxUnstoredEvents + 50'000;
    for (std::uint64_t i = 0; i < farAhead; ++i) {
        tracker->track("e", std::nullopt, std::nullopt);
    }
    EXPECT_EQ(tracker->recordingsThatWaited(), 0u);
    other.exec("COMMIT");
    ASSERT_TRUE(tracker->storeNow(in(20s)));
    EXPECT_EQ(tracker->pendingCount(), farAhead + 1) << "nothing lost";
}

TEST_F(Tracker, DiscardingForgetsWhatIsQueuedAndStored) {
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    tracker->discardAll();
    EXPECT_TRUE(tracker->queuedEvents().empty());
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_TRUE(storedNames().empty());
    track(*tracker, {"afresh"});
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), (std::vector<std::string>{"afresh"}));
}

TEST_F(Tracker, AnEmptyFlushTickOrBackgroundMoveSendsNothing) {
    auto tracker = makeTracker();
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    tracker->startBatchTimer(0.01);
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(noBatchWithin(200ms)) << "in about twenty ticks";
    EXPECT_TRUE(sink->batches().empty());
}

TEST_F(Tracker, TheTimerAndTheBackgroundMoveDeliverUntilTheTrackerIsDestroyed) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.02);
    track(*tracker, {"by-timer"});
    ASSERT_TRUE(loop.runUntil([&] { return sink->deliveredNames().size() == 1; }, 10s));
    tracker->startBatchTimer(3600);  // replaces the 20 ms timer
    track(*tracker, {"by-background"});
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    ASSERT_TRUE(loop.runUntil([&] { return sink->deliveredNames().size() == 2; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return tracker->queuedEvents().empty(); }));

    track(*tracker, {"after"});
    ASSERT_TRUE(waitUntil([&] { return tracker.use_count() == 1; }));
    std::weak_ptr<EventTracker> weak = tracker;
    tracker.reset();
    ASSERT_TRUE(weak.expired());
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(noBatchWithin(200ms)) << "a destroyed tracker delivered";
    EXPECT_EQ(sink->deliveredNames(), (std::vector<std::string>{"by-timer", "by-background"}));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"after"})) << "kept for the next launch";
}

struct IntervalCase {
    const char* name;
    double seconds;
};

void PrintTo(const IntervalCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerBadInterval : public Tracker, public testing::WithParamInterface<IntervalCase> {};

TEST_P(TrackerBadInterval, MakesNoTimer) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(GetParam().seconds);
    tracker->track("e", std::nullopt, std::nullopt);
    EXPECT_TRUE(noBatchWithin(200ms)) << "a timer ticked";
    EXPECT_TRUE(sink->batches().empty());
    EXPECT_EQ(tracker->queuedEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerBadInterval,
    testing::Values(IntervalCase{"zero", 0.0}, IntervalCase{"negative", -1.0},
                    IntervalCase{"NaN", std::numeric_limits<double>::quiet_NaN()},
                    IntervalCase{"minus infinity", -std::numeric_limits<double>::infinity()}),
    nimbrel::test::RowName{});

// Threads that record at the same moment stage their events apart, each in its own buffer.
// Stored and delivered alike: every event once, each thread's in its order, and of two threads
// taking turns (each records only after the other's call returned), the turns in order.
TEST_F(Tracker, ThreadsRecordingAtOnceKeepEveryEventOnceAndInCallOrder) {
    constexpr int kBusy = 3;
    constexpr int kEach = 5000;
    constexpr int kTurns = 300;
    auto tracker = makeTracker();
    auto record = [&] {
        std::atomic<bool> go{false};
        std::atomic<int> turn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kBusy; ++t) {
            threads.emplace_back([&, t] {
                while (!go) {
                    std::this_thread::yield();
                }
                track(*tracker, names("busy" + std::to_string(t) + "-", 0, kEach));
            });
        }
        for (int me = 0; me < 2; ++me) {
            threads.emplace_back([&, me] {
                for (int i = 0; i < kTurns; ++i) {
                    while (turn.load() != 2 * i + me) {
                        std::this_thread::yield();
                    }
                    tracker->track("turn" + std::to_string(2 * i + me), std::nullopt, std::nullopt);
                    turn.store(2 * i + me + 1);
                }
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
    };
    auto check = [&](const std::vector<std::string>& got) {
        EXPECT_EQ(got.size(), static_cast<std::size_t>(kBusy * kEach + 2 * kTurns));
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
            << "an event came twice";
        for (int t = 0; t < kBusy; ++t) {
            const std::string prefix = "busy" + std::to_string(t) + "-";
            EXPECT_EQ(withPrefix(got, prefix), names(prefix, 0, kEach)) << prefix;
        }
        EXPECT_EQ(withPrefix(got, "turn"), names("turn", 0, 2 * kTurns));
    };

    // The delivery the recordings start waits until they are done, and then fails.
    sink->script({SinkOutcome::hold()});
    sink->setDefault(SinkOutcome::fail());
    record();
    ASSERT_TRUE(sink->waitForHeld(1));
    ASSERT_TRUE(sink->release(SinkOutcome::fail()));
    EXPECT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    SCOPED_TRACE("stored");
    check(storedNames());

    sink->clear();
    sink->setDefault(SinkOutcome::deliver());
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    SCOPED_TRACE("delivered");
    check(sink->deliveredNames());
}

// A thread that ends gives its buffer up; what it records after that, from its last
// destructors, still arrives, after what it recorded before.
TEST_F(Tracker, EventsOfThreadsThatEndedAllArriveInOrder) {
#ifdef _WIN32
    // MinGW runs thread-local destructors after the variables' storage is freed: the test's
    // own `last` below would be read after it is gone.
    GTEST_SKIP() << "a recording from a thread-local destructor is not safe with MinGW";
#endif
    struct AtThreadEnd {
        EventTracker* tracker = nullptr;
        std::string name;
        ~AtThreadEnd() {
            if (tracker) {
                tracker->track(name, std::nullopt, std::nullopt);
            }
        }
    };
    auto tracker = makeTracker();
    constexpr int kRounds = 40;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) {
            threads.emplace_back([&, round, k] {
                const std::string prefix =
                    "r" + std::to_string(round) + "k" + std::to_string(k) + "-";
                thread_local AtThreadEnd last;
                last.tracker = tracker.get();
                last.name = prefix + "3";
                track(*tracker, names(prefix, 0, 3));
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    const auto got = sink->deliveredNames();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kRounds * kThreads * 4));
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kThreads; ++k) {
            const std::string prefix = "r" + std::to_string(round) + "k" + std::to_string(k) + "-";
            EXPECT_EQ(withPrefix(got, prefix), names(prefix, 0, 4)) << prefix;
        }
    }
}

// A first launch that the journal's opening cannot decide (another connection holds the
// store's write lock for longer than the store waits) is decided as a process alone would: by
// the flag as the store reads it and the process's consent, keeping no mark of a deferred match.
// With consent "app.install" is queued, and stored with the flag once the store takes writes
// again; without consent, or after an earlier launch, nothing is.
struct UndecidedCase {
    const char* name;
    bool launchedBefore;
    bool consenting;
    EventTracker::FirstLaunch outcome;
    std::vector<std::string> stored;  // once the store is free
};

void PrintTo(const UndecidedCase& row, std::ostream* out) {
    *out << row.name;
}

class UndecidedFirstLaunch : public Tracker, public testing::WithParamInterface<UndecidedCase> {};

TEST_P(UndecidedFirstLaunch, IsDecidedAsAProcessAloneWould) {
    const UndecidedCase& c = GetParam();
    sink->setDefault(SinkOutcome::fail());  // nothing is delivered: what is queued must be stored
    EventJournal(store).open();             // the journal's tables, as an earlier launch left them
    if (c.launchedBefore) {
        StoredLaunch::setHasLaunched(*store);
    }
    auto other = std::make_unique<OtherConnection>(dir.file("store.sqlite"));
    ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
    testing::internal::CaptureStdout();  // the store's failure line
    EventTracker::Options options = quickWriter();
    options.firstLaunchEvent = "app.install";
    options.consenting = c.consenting;
    auto tracker = makeTracker(sink, options);
    other->exec("COMMIT");
    other.reset();
    EXPECT_EQ(tracker->firstLaunch(), c.outcome);
    EXPECT_FALSE(tracker->asksDeferredMatchAgain());
    EXPECT_EQ(tracker->deferredMatchMark(), "");
    EXPECT_EQ(namesOf(tracker->queuedEvents()), c.stored);
    ASSERT_TRUE(waitUntil([&] { return tracker->storeNow(in(1s)); }, 30s));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(storedNames(), c.stored);
    if (c.outcome != EventTracker::FirstLaunch::firstWithoutConsent) {
        EXPECT_TRUE(StoredLaunch::hasLaunched(*store)) << "stored with the event, or before";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UndecidedFirstLaunch,
    testing::Values(UndecidedCase{"the first, with consent",
                                  false,
                                  true,
                                  EventTracker::FirstLaunch::first,
                                  {"app.install"}},
                    UndecidedCase{"the first, without consent",
                                  false,
                                  false,
                                  EventTracker::FirstLaunch::firstWithoutConsent,
                                  {}},
                    UndecidedCase{"a later one", true, true, EventTracker::FirstLaunch::later, {}}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
