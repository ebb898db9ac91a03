// The tracker's sending task on the in-memory sink: what it makes of what the sink tells of a
// batch, and the order and size of the batches it hands over.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TrackerFixture.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Outcome = EventTracker::FlushOutcome;

class TrackerSending : public TrackerOnASink {};

struct ReportCase {
    const char* name;
    SinkOutcome batch;  // what becomes of the batch of a, b, c, d; the next one is delivered
    Outcome outcome;    // of the flush that sent it
    std::vector<std::string> delivered;
    std::vector<std::string> refused;
    std::vector<std::string> left;  // queued after it, and sent by the next flush
};

void PrintTo(const ReportCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerReports : public TrackerSending, public testing::WithParamInterface<ReportCase> {};

// The head moves past exactly what the sink told delivered or refused (a refused event is kept
// aside, never sent again); the rest stays queued and goes once, with the next flush.
TEST_P(TrackerReports, TheHeadMovesPastWhatWasDealtWithAndTheRestGoesNext) {
    const ReportCase& row = GetParam();
    sink->script({row.batch});
    auto tracker = makeTracker();
    track(*tracker, {"a", "b", "c", "d"});
    EXPECT_EQ(tracker->flushAndWait(in(10s)), row.outcome);
    EXPECT_EQ(sink->deliveredNames(), row.delivered);
    EXPECT_EQ(sink->refusedNames(), row.refused);
    EXPECT_EQ(namesOf(tracker->queuedEvents()), row.left);

    sink->clear();
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), row.left);
    EXPECT_EQ(sink->sizes().size(), row.left.empty() ? 0u : 1u);
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_TRUE(storedNames().empty()) << "a later launch re-sends nothing";
    EXPECT_EQ(namesOf(tracker->refusedEvents()), row.refused) << "kept aside in the store";
}

INSTANTIATE_TEST_SUITE_P(Table, TrackerReports,
                         testing::Values(ReportCase{"delivered whole",
                                                    SinkOutcome::deliver(),
                                                    Outcome::delivered,
                                                    {"a", "b", "c", "d"},
                                                    {},
                                                    {}},
                                         ReportCase{
                                             "one refused alone, the rest delivered around it",
                                             SinkOutcome::refuse(1, 422),
                                             Outcome::delivered,
                                             {"a", "c", "d"},
                                             {"b"},
                                             {}},
                                         ReportCase{"the first refused",
                                                    SinkOutcome::refuse(0, 400),
                                                    Outcome::delivered,
                                                    {"b", "c", "d"},
                                                    {"a"},
                                                    {}},
                                         ReportCase{"the last refused",
                                                    SinkOutcome::refuse(3, 413),
                                                    Outcome::delivered,
                                                    {"a", "b", "c"},
                                                    {"d"},
                                                    {}},
                                         ReportCase{"a part delivered, then a failure",
                                                    SinkOutcome::fail(2),
                                                    Outcome::stored,
                                                    {"a", "b"},
                                                    {},
                                                    {"c", "d"}},
                                         ReportCase{"a failure before anything was delivered",
                                                    SinkOutcome::fail(),
                                                    Outcome::stored,
                                                    {},
                                                    {},
                                                    {"a", "b", "c", "d"}}),
                         nimbrel::test::RowName{});

}  // namespace
}  // namespace nimbrel::test
