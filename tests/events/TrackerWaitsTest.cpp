// The tracker's waits for delivery, storage and its stop, on the in-memory sink: what each
// returns, and how long it waits, for each way a batch can end and each state of the store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "TrackerFixture.hpp"
#include "support/LineCapture.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Outcome = EventTracker::FlushOutcome;

class TrackerWaits : public TrackerOnASink {};

enum class Store { working, locked, failing };

struct FlushCase {
    const char* name;
    SinkOutcome batch;  // what becomes of the batch of a, b, c
    Store store;
    std::chrono::milliseconds deadline;
    Outcome outcome;
    bool waitsOutTheDeadline;  // else it returns as soon as it knows, well before it
    std::vector<std::string> delivered;
    std::vector<std::string> refused;
};

void PrintTo(const FlushCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerFlushAndWait : public TrackerWaits, public testing::WithParamInterface<FlushCase> {};

TEST_P(TrackerFlushAndWait, SaysWhatBecameOfTheEventsByTheDeadline) {
    const FlushCase& row = GetParam();
    sink->script({row.batch});
    auto tracker = makeTracker();
    ASSERT_EQ(tracker->pendingCount(), 0u);  // the tables are there
    LineCapture capture;                     // the stop's line of what it could not keep
    std::optional<OtherConnection> holder;
    if (row.store == Store::locked) {
        // Held by another process: the writer waits for it (seconds), it has not failed.
        holder.emplace(dir.file("store.sqlite"));
        ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    } else if (row.store == Store::failing) {
        makeStoreFail();
    }
    track(*tracker, {"a", "b", "c"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tracker->flushAndWait(start + row.deadline), row.outcome);
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.waitsOutTheDeadline) {
        EXPECT_GE(took, row.deadline);
    } else {
        EXPECT_LT(took, 5s) << "it waited for more than it needed to know";
    }
    EXPECT_EQ(sink->deliveredNames(), row.delivered);
    EXPECT_EQ(sink->refusedNames(), row.refused);
    EXPECT_EQ(tracker->pendingCount(), 3 - row.delivered.size() - row.refused.size())
        << "what was neither delivered nor refused stays queued";
    if (holder) {
        holder->exec("COMMIT");
    }
    tracker->stop(in(10s));  // its lines while they are captured
}

const auto kLong = 10s;

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerFlushAndWait,
    testing::Values(FlushCase{"delivered",
                              SinkOutcome::deliver(),
                              Store::working,
                              kLong,
                              Outcome::delivered,
                              false,
                              {"a", "b", "c"},
                              {}},
                    FlushCase{"an event refused alone counts as dealt with",
                              SinkOutcome::refuse(1),
                              Store::working,
                              kLong,
                              Outcome::delivered,
                              false,
                              {"a", "c"},
                              {"b"}},
                    FlushCase{"a failed round: stored, once the round failed",
                              SinkOutcome::fail(),
                              Store::working,
                              kLong,
                              Outcome::stored,
                              false,
                              {},
                              {}},
                    FlushCase{"a part delivered before the failure: the rest stored",
                              SinkOutcome::fail(1),
                              Store::working,
                              kLong,
                              Outcome::stored,
                              false,
                              {"a"},
                              {}},
                    FlushCase{"a delivery that never completes: stored, at the deadline",
                              SinkOutcome::hold(),
                              Store::working,
                              300ms,
                              Outcome::stored,
                              true,
                              {},
                              {}},
                    FlushCase{"neither delivered nor stored by the deadline: timed out",
                              SinkOutcome::hold(),
                              Store::locked,
                              200ms,
                              Outcome::timedOut,
                              true,
                              {},
                              {}},
                    FlushCase{"a failing store and a failed round: not stored, at once",
                              SinkOutcome::fail(),
                              Store::failing,
                              kLong,
                              Outcome::notStored,
                              false,
                              {},
                              {}},
                    FlushCase{
                        "a failing store and a delivery that never completes: not stored, at the "
                        "deadline",
                        SinkOutcome::hold(),
                        Store::failing,
                        300ms,
                        Outcome::notStored,
                        true,
                        {},
                        {}}),
    nimbrel::test::RowName{});

// Waiters for delivery wait for the head to pass their own events: a batch that reaches the
// nearer one ends that wait and leaves the farther one waiting for its batch.
TEST_F(TrackerWaits, EachWaiterReturnsOnceTheHeadPassesItsOwnEvents) {
    sink->script({SinkOutcome::hold(), SinkOutcome::hold()});
    EventTracker::Options options = quickWriter();
    options.writeDelay = 1h;  // stored only when a waiter asks: that shows its target is taken
    auto tracker = makeTracker(sink, options);
    track(*tracker, names("first", 0, 100));  // the 100th starts a delivery
    ASSERT_TRUE(sink->waitForHeld(1));
    auto nearer = std::async(std::launch::async, [&] { return tracker->flushAndWait(in(30s)); });
    ASSERT_TRUE(waitUntil([&] { return storedNames().size() == 100; }));
    track(*tracker, names("second", 0, 50));
    auto farther = std::async(std::launch::async, [&] { return tracker->flushAndWait(in(30s)); });
    ASSERT_TRUE(waitUntil([&] { return storedNames().size() == 150; }));

    ASSERT_TRUE(sink->release());
    ASSERT_EQ(nearer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(nearer.get(), Outcome::delivered);
    ASSERT_TRUE(sink->waitForHeld(1)) << "the second batch is under way";
    EXPECT_EQ(farther.wait_for(0s), std::future_status::timeout) << "its events are not delivered";
    ASSERT_TRUE(sink->release());
    EXPECT_EQ(farther.get(), Outcome::delivered);
    EXPECT_EQ(sink->sizes(), (std::vector<std::size_t>{100, 50}));
}

// The background move's wait: for the writer, not for the delivery, and not for a store known
// to fail.
TEST_F(TrackerWaits, StoreNowWaitsForTheWriterAndNotForAFailingStore) {
    sink->setDefault(SinkOutcome::hold());
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    tracker->flush();  // held: storing does not wait for it
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b"}));

    LineCapture capture;
    makeStoreFail();
    track(*tracker, {"c"});
    EXPECT_FALSE(tracker->storeNow(in(10s))) << "c is not in the store";
    // Known to fail now.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tracker->storeNow(in(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "it waited for a failing store";
    tracker->stop(in(10s));
}

TEST_F(TrackerWaits, AfterStopEverythingIsStoredAndNothingMoreIsRecorded) {
    sink->setDefault(SinkOutcome::hold());  // a delivery under way is not waited for
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    tracker->flush();
    ASSERT_TRUE(sink->waitForHeld(1));
    tracker->stop(in(10s));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sink->held(), 0u) << "the stop stopped the sink";
    track(*tracker, {"late"});
    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"a", "b"}));
    tracker->stop(in(10s));  // a second stop is harmless
    EXPECT_EQ(sink->sizes(), (std::vector<std::size_t>{2}));
}

// A stop ends the waits for delivery at once, gives a failing store one more try rather than
// its whole deadline, and names in one line what it could neither deliver nor store.
TEST_F(TrackerWaits, AStopEndsTheWaitsAndCountsWhatItCouldNotKeep) {
    sink->setDefault(SinkOutcome::hold());
    EventTracker::Options options = quickWriter();
    options.writeDelay = 1h;  // stored only when a waiter asks: that shows its target is taken
    auto tracker = makeTracker(sink, options);
    track(*tracker, {"a", "b", "c"});
    tracker->flush();
    ASSERT_TRUE(sink->waitForHeld(1));
    auto waiting = std::async(std::launch::async, [&] { return tracker->flushAndWait(in(60s)); });
    ASSERT_TRUE(waitUntil([&] { return storedNames().size() == 3; }));
    LineCapture capture;
    makeStoreFail();
    track(*tracker, {"d"});  // never stored

    const auto start = std::chrono::steady_clock::now();
    tracker->stop(in(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "it waited out its deadline";
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Outcome::stored) << "its events are stored, not delivered";
    EXPECT_EQ(capture.count("[Nimbrel] ERROR: 저장소에 쓸 수 없어 이벤트 1개를 보내지도 저장하지도 "
                            "못했습니다"),
              1u)
        << testing::PrintToString(capture.lines());
    EXPECT_TRUE(sink->deliveredNames().empty());
}

}  // namespace
}  // namespace nimbrel::test
