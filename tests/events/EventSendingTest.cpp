// The tracker's sending task on the in-memory sink: what it makes of what the sink tells of a
// batch, and the order and size of the batches it hands over.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "TrackerFixture.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Outcome = EventTracker::FlushOutcome;

class TrackerSending : public TrackerOnASink {
  protected:
    using TrackerOnASink::makeTracker;
    std::shared_ptr<EventTracker> makeTracker(std::size_t windowBytes) {
        EventTracker::Options options = quickWriter();
        options.windowBytes = windowBytes;
        return TrackerRig::makeTracker(sink, options);
    }
};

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

// A burst goes out as full batches, oldest first, and the next batch leaves only once the
// previous one was answered.
TEST_F(TrackerSending, ABurstGoesOutInFullBatchesInOrderOneRequestAtATime) {
    sink->setDefault(SinkOutcome::hold());
    auto tracker = makeTracker();
    track(*tracker, names("e", 0, 450));
    auto flushed = std::async(std::launch::async, [&] { return tracker->flushAndWait(in(30s)); });
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(sink->waitForHeld(1)) << "batch " << i;
        // Scenario: no other batch within 50 ms.
        EXPECT_FALSE(sink->waitForBatches(i + 2, 50ms))
            << "batch " << i + 1 << " left before the one before it was answered";
        ASSERT_TRUE(sink->release());
    }
    ASSERT_EQ(flushed.get(), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), names("e", 0, 450));
    EXPECT_EQ(sink->sizes(), (std::vector<std::size_t>{100, 100, 100, 100, 50}));
}

// Far more than one segment holds (64 KiB of records): the segments a burst fills, made
// ready ahead of it, keep every event once and in order, in the store and in the deliveries.
TEST_F(TrackerSending, ABurstOverManySegmentsIsStoredAndDeliveredWholeInOrder) {
    const auto burst = names("event-", 0, 20'000);
    // The delivery the burst starts waits until it is recorded, and then fails.
    sink->script({SinkOutcome::hold()});
    sink->setDefault(SinkOutcome::fail());
    auto tracker = makeTracker();
    track(*tracker, burst);
    ASSERT_TRUE(sink->waitForHeld(1));
    ASSERT_TRUE(sink->release(SinkOutcome::fail()));
    EXPECT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    EXPECT_EQ(storedNames(), burst);

    sink->clear();
    sink->setDefault(SinkOutcome::deliver());
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), burst);
    // What the failures left is a backlog: it goes in larger requests.
    EXPECT_EQ(sink->sizes(), std::vector<std::size_t>(20, 1000));
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// With a working store, memory keeps a window of the queue: what waits beyond it lives only in
// the journal and is read back in order when its turn comes, whether recorded now or by an
// earlier launch. Nothing is lost or sent twice.
TEST_F(TrackerSending, BeyondAWindowTheQueueLivesInTheJournalAndIsReadBackInOrder) {
    const auto burst = names("event-", 0, 20'000);
    const StringMap data{{"padding", std::string(300, 'p')}};  // about three windows of records
    constexpr std::size_t kWindow = 2 * 1024 * 1024;
    constexpr std::size_t kBound = kWindow + 64 * 1024;
    sink->script({SinkOutcome::hold()});
    sink->setDefault(SinkOutcome::fail());
    {
        auto tracker = makeTracker(kWindow);
        for (const auto& name : burst) {
            tracker->track(name, std::nullopt, data);
        }
        // Stored, and the delivery that the burst started has given up.
        ASSERT_TRUE(sink->waitForHeld(1));
        ASSERT_TRUE(sink->release(SinkOutcome::fail()));
        ASSERT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
        EXPECT_TRUE(waitUntil([&] { return tracker->residentBytes() <= kBound; }))
            << tracker->residentBytes() << " bytes in memory";
        EXPECT_EQ(namesOf(tracker->queuedEvents()), burst) << "read back for a look";
        tracker->stop(in(10s));
    }

    sink = std::make_shared<MemorySink>();  // the later launch's, delivering
    auto later = makeTracker(kWindow);      // a later launch over the same file
    EXPECT_EQ(later->pendingCount(), burst.size());
    EXPECT_LE(later->residentBytes(), kBound) << "the stored events are not all read";
    ASSERT_EQ(later->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), burst);
    EXPECT_EQ(sink->sizes(), std::vector<std::size_t>(200, 100));
    EXPECT_EQ(later->readBackEvents(), burst.size()) << "each read back once, ahead of its turn";
    later->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// A burst that fits the window (its records and their ends) stays in memory while it is
// stored and delivered: nothing of it is read back, however far the delivery lags behind.
TEST_F(TrackerSending, ABurstThatFitsTheWindowIsNeverReadBack) {
    const auto burst = names("event-", 0, 25'000);
    const StringMap data{{"padding", std::string(250, 'p')}};
    const std::size_t size =
        EventRecord::encode(EventPayload{std::nullopt, burst.back(), data, 1.0}).size();
    ASSERT_LT(burst.size() * (size + sizeof(std::uint32_t)), EventQueue::kWindowBytes);
    ASSERT_GT(burst.size() * size, EventQueue::kWindowBytes / 2);
    // The delivery the burst starts waits until it is all recorded.
    sink->script({SinkOutcome::hold()});
    auto tracker = makeTracker();
    for (const auto& name : burst) {
        tracker->track(name, std::nullopt, data);
    }
    ASSERT_TRUE(sink->waitForHeld(1));
    ASSERT_TRUE(sink->release(SinkOutcome::deliver()));
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), burst);
    EXPECT_EQ(tracker->readBackEvents(), 0u);
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// Small events (a short name, no data) weigh little more than their ends: the window counts
// each event's end with its record, so a backlog of them left by a failing service stays
// within the window's memory too, lives in the journal, and is delivered whole and in order
// once the service is back.
TEST_F(TrackerSending, ABacklogOfSmallEventsKeepsOnlyAWindowOfThemInMemory) {
    const auto backlog = names("e-", 10'000, 40'000);  // names of one length
    const std::size_t size =
        EventRecord::encode(EventPayload{std::nullopt, backlog.front(), std::nullopt, 1.0}).size();
    constexpr std::size_t kWindow = 128 * 1024;
    // The window's records (each event's end counted too) and the segments at its edges (64 KiB
    // at most each).
    const std::size_t bound = kWindow / (size + sizeof(std::uint32_t)) * size + 2 * 64 * 1024;
    ASSERT_LT(bound, size * backlog.size() / 2);
    sink->script({SinkOutcome::hold()});
    sink->setDefault(SinkOutcome::fail());
    auto tracker = makeTracker(kWindow);
    track(*tracker, backlog);
    ASSERT_TRUE(sink->waitForHeld(1));
    ASSERT_TRUE(sink->release(SinkOutcome::fail()));
    ASSERT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    EXPECT_TRUE(waitUntil([&] { return tracker->residentBytes() <= bound; }))
        << tracker->residentBytes() << " bytes in memory";
    EXPECT_EQ(tracker->pendingCount(), backlog.size());

    sink->clear();
    sink->setDefault(SinkOutcome::deliver());
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(sink->deliveredNames(), backlog) << "whole, in order, each once";
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

}  // namespace
}  // namespace nimbrel::test
