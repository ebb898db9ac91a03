// The exit's last delivery, on the in-memory sink: with a store that cannot keep what is
// queued, the service may still take it before the process ends; with one that can, the
// store keeps it and nothing is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TrackerFixture.hpp"
#include "support/LineCapture.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// One row of the table: how the store and the sink behave, and what must follow. With a failing
// store, each queued event ends up either delivered or lost, so the sizes of `delivered` and
// `lost` add up to that of `queued`: 2 + 1 = 3 for the part delivered.
struct ExitCase {
    const char* name;
    bool failingStore;
    // Scripted for one batch, which is enough: no row expects a second one.
    SinkOutcome batch;
    std::vector<std::string> queued;
    std::chrono::milliseconds deadline;
    bool waitsOutTheDeadline;  // else it returns as soon as it knows, well before it
    // One entry for each batch that reached the sink, however it ended: {3} is a single batch of
    // three, even if it failed.
    std::vector<std::size_t> sent;
    std::vector<std::string> delivered;
    int lost;  // counted by the stop's line
};

void PrintTo(const ExitCase& row, std::ostream* out) {
    *out << row.name;
}

// The rig already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class TrackerExit : public TrackerOnASink, public testing::WithParamInterface<ExitCase> {};

TEST_P(TrackerExit, DeliversWhatAFailingStoreCannotKeepUntilTheDeadline) {
    const ExitCase& row = GetParam();
    sink->script({row.batch});
    auto tracker = makeTracker();
    // The trigger of makeStoreFail() can only be created on a table that exists.
    ASSERT_EQ(tracker->pendingCount(), 0u);  // the tables are there
    LineCapture capture;
    if (row.failingStore) {
        // Before recording: the writer gathers for just 20 ms and could otherwise store the events
        // first, leaving none to deliver or lose.
        makeStoreFail();
    }
    track(*tracker, row.queued);
    // The deadline and the elapsed time share this start, so a wait up to the deadline cannot
    // measure as shorter than it.
    const auto start = std::chrono::steady_clock::now();
    tracker->deliverIfStoreFails(start + row.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.waitsOutTheDeadline) {
        EXPECT_GE(took, row.deadline);
    } else {
        // Half the 10 s deadline of these rows, which tells an early return from a full wait even
        // on a slow machine.
        EXPECT_LT(took, 5s) << "it waited for more than it needed to know";
    }
    EXPECT_EQ(sink->sizes(), row.sent);
    EXPECT_EQ(sink->deliveredNames(), row.delivered);
    if (!row.failingStore) {
        // Read before the stop, so the events must already be in the file when the call above
        // returns.
        EXPECT_EQ(storedNames(), row.queued) << "the store keeps them for the next launch";
    }

    tracker->stop(in(10s));
    const std::string lostLine = "[Nimbrel] ERROR: 저장소에 쓸 수 없어 이벤트 " +
                                 std::to_string(row.lost) + "개를 보내지도 저장하지도 못했습니다";
    // Matched without the number, so a line with a wrong count shows up here too; a row that loses
    // nothing must have no such line.
    EXPECT_EQ(capture.countStartingWith("[Nimbrel] ERROR: 저장소에 쓸 수 없어"), row.lost ? 1u : 0u)
        << testing::PrintToString(capture.lines());
    if (row.lost > 0) {
        EXPECT_TRUE(capture.contains(lostLine)) << testing::PrintToString(capture.lines());
    }
}

// Three events let a batch end partway: fail(2) delivers a and b and leaves c to be counted.
const std::vector<std::string> kThree{"a", "b", "c"};

// Only the held batch has to be waited out, hence its short 300 ms deadline.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackerExit,
    testing::Values(ExitCase{"a working store keeps them and nothing is sent",
                             false,
                             SinkOutcome::deliver(),
                             kThree,
                             10s,
                             false,
                             {},
                             {},
                             0},
                    ExitCase{"a failing store: delivered instead",
                             true,
                             SinkOutcome::deliver(),
                             kThree,
                             10s,
                             false,
                             {3},
                             kThree,
                             0},
                    ExitCase{"a failing store and a round that fails: given up at once, counted",
                             true,
                             SinkOutcome::fail(),
                             kThree,
                             10s,
                             false,
                             {3},
                             {},
                             3},
                    ExitCase{"a failing store and a part delivered: the rest counted",
                             true,
                             SinkOutcome::fail(2),
                             kThree,
                             10s,
                             false,
                             {3},
                             {"a", "b"},
                             1},
                    ExitCase{
                        "a failing store and a delivery that never completes: until the deadline",
                        true,
                        SinkOutcome::hold(),
                        kThree,
                        300ms,
                        true,
                        {3},
                        {},
                        3},
                    ExitCase{"nothing queued: nothing to do",
                             true,
                             SinkOutcome::deliver(),
                             {},
                             10s,
                             false,
                             {},
                             {},
                             0}),
    nimbrel::test::RowName{});

}  // namespace
}  // namespace nimbrel::test
