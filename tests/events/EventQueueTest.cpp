// The queue on its own: the one rule for "should the delivery send now?", batches from the
// head, and staged recordings of many threads merged in number order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/EventQueue.hpp"
#include "events/EventRecord.hpp"
#include "support/Events.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

std::string record(const std::string& name) {
    return EventRecord::encode(EventPayload{std::nullopt, name, std::nullopt, 1.0});
}

// As recording threads do: staged, asking for everything once a full batch waits.
void stage(EventQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(queue.stage(record("s" + std::to_string(i)), nullptr));
    }
}

// Recorded and in the queue at once (the queue's lock held).
void appendNow(EventQueue& queue, const std::string& record) {
    ASSERT_TRUE(queue.stage(record, nullptr));
    queue.drainLocked();
}

// Stored by an earlier launch and read back: queued, but asked for by no recording.
void restore(EventQueue& queue, int count) {
    EventJournal::Group group{0, static_cast<std::uint32_t>(count), {}};
    for (int i = 0; i < count; ++i) {
        group.records += record("restored" + std::to_string(i));
    }
    queue.startAt(0, static_cast<std::uint64_t>(count));
    std::vector<EventJournal::Group> groups;
    groups.push_back(std::move(group));
    std::lock_guard<AdaptiveMutex> guard(queue.mutex());
    queue.restoreLocked(std::move(groups));
}

void askAll(EventQueue& queue) {
    std::lock_guard<AdaptiveMutex> guard(queue.mutex());
    queue.drainLocked();
    queue.askAllLocked();
}

void deliver(EventQueue& queue, std::uint64_t count) {
    std::lock_guard<AdaptiveMutex> guard(queue.mutex());
    queue.drainLocked();
    queue.advanceLocked(queue.headLocked() + count);
}

struct DueCase {
    const char* name;
    std::function<void(EventQueue&)> steps;
    bool due;
};

void PrintTo(const DueCase& row, std::ostream* out) {
    *out << row.name;
}

class DeliveryDue : public testing::TestWithParam<DueCase> {};

TEST_P(DeliveryDue, FollowsOneRule) {
    auto queue = EventQueue::create();
    queue->startAt(0, 0);
    GetParam().steps(*queue);
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    queue->drainLocked();
    EXPECT_EQ(queue->deliveryDueLocked(), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryDue,
    testing::Values(DueCase{"nothing queued", [](EventQueue&) {}, false},
                    DueCase{"99 queued", [](EventQueue& q) { stage(q, 99); }, false},
                    DueCase{"a full batch queued", [](EventQueue& q) { stage(q, 100); }, true},
                    DueCase{"three asked for", [](EventQueue& q) { stage(q, 3), askAll(q); }, true},
                    DueCase{"asked for and delivered",
                            [](EventQueue& q) { stage(q, 3), askAll(q), deliver(q, 3); }, false},
                    DueCase{"the rest of a recording that left a full batch waiting",
                            [](EventQueue& q) { stage(q, 152), deliver(q, 100); }, true},
                    DueCase{"the rest of what was only restored, no recording asked",
                            [](EventQueue& q) { restore(q, 152), deliver(q, 100); }, false},
                    DueCase{"an ask is spent once delivered",
                            [](EventQueue& q) { stage(q, 150), deliver(q, 150), stage(q, 5); },
                            false},
                    DueCase{"forgotten after an ask",
                            [](EventQueue& q) {
                                stage(q, 120);
                                std::lock_guard<AdaptiveMutex> guard(q.mutex());
                                q.discardLocked();
                            },
                            false}),
    nimbrel::test::RowName{});

std::vector<std::string> names(const EventQueue::Batch& batch) {
    std::vector<std::string> out;
    for (auto r : batch.records) {
        out.emplace_back(EventRecord::name(r));
    }
    return out;
}

// Stored groups with a gap between them (a damaged one was skipped): a batch never spans more
// than a full batch from the head, and the numbers no event has are passed over.
TEST(EventQueueBatches, AtMostAFullBatchFromTheHeadPassingOverMissingNumbers) {
    auto queue = EventQueue::create();
    queue->startAt(0, 160);
    std::vector<EventJournal::Group> groups(2);
    groups[0].firstSeq = 0;
    groups[1].firstSeq = 50;
    for (int i = 0; i < 3; ++i) {
        groups[0].records += record("a" + std::to_string(i));
    }
    groups[0].count = 3;
    for (int i = 0; i < 110; ++i) {
        groups[1].records += record("b" + std::to_string(i));
    }
    groups[1].count = 110;
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    queue->restoreLocked(std::move(groups));
    EXPECT_EQ(queue->countLocked(), 113u);

    auto first = queue->takeBatchLocked();
    EXPECT_EQ(first.firstSeq, 0u);
    EXPECT_EQ(names(first), (std::vector<std::string>{"a0", "a1", "a2"}))
        << "a batch is a run of consecutive numbers";
    queue->advanceLocked(3);
    auto second = queue->takeBatchLocked();
    EXPECT_EQ(second.firstSeq, 50u);
    ASSERT_EQ(second.records.size(), 100u);
    EXPECT_EQ(names(second).back(), "b99");
    queue->advanceLocked(150);
    EXPECT_EQ(queue->countLocked(), 10u);
    EXPECT_FALSE(queue->hasUnwrittenLocked()) << "restored events are stored already";
}

// Threads that stage at once: one drain puts every event in, each once, each thread's in its
// order, under consecutive numbers; a later recording comes after them. Below a full batch
// the count is every thread's: exactly the recording that fills the batch asks for delivery.
TEST(EventQueueStaging, ManyThreadsDrainInNumberOrderAndBeforeLaterRecordings) {
    auto queue = EventQueue::create();
    queue->startAt(7, 7);
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::atomic<int> asked{0};
    std::atomic<int> firstAsk{-1};
    std::atomic<int> staged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                EventQueue::StageNote note;
                ASSERT_TRUE(queue->stage(record(std::to_string(t) + "-" + std::to_string(i)),
                                         nullptr, &note));
                const int n = ++staged;
                if (note.leftFullBatch && asked++ == 0) {
                    firstAsk = n;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Counted as each recording returned: the first ask is the 100th event, give or take the
    // other threads' recordings that returned between its staging and its count, or that had
    // staged before it and not yet counted.
    EXPECT_GE(firstAsk.load(), 100 - (kThreads - 1));
    EXPECT_LE(firstAsk.load(), 100 + kThreads - 1);
    {
        std::lock_guard<AdaptiveMutex> guard(queue->mutex());
        appendNow(*queue, record("e0"));  // after everything staged before it
    }
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    EXPECT_EQ(queue->endLocked(), 7u + kThreads * kEach + 1);
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> all;
    for (const auto& e : queue->eventsLocked()) {
        all.push_back(e.eventName);
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_EQ(all.back(), "e0");
    all.pop_back();
    for (const auto& n : all) {
        const int t = std::stoi(n.substr(0, n.find('-')));
        EXPECT_EQ(std::stoi(n.substr(n.find('-') + 1)), next[static_cast<std::size_t>(t)]++) << n;
    }
    queue->closeLocked();
    EXPECT_FALSE(queue->stage(record("late"), nullptr)) << "closed";
}

// What one drain takes of several threads goes in by the time each was recorded; a recording
// made after a drain began comes after everything that drain took, whatever the clock said (a
// clock set back).
TEST(EventQueueStaging, ADrainTakesWhatWasRecordedBeforeItBeganInTimestampOrder) {
    using Clock = std::chrono::system_clock;
    const Clock::time_point t0{};
    auto queue = EventQueue::create();
    queue->startAt(0, 0);
    ASSERT_TRUE(queue->stage(record("b"), t0 + std::chrono::nanoseconds(20), nullptr));
    std::thread other([&] {
        ASSERT_TRUE(queue->stage(record("a"), t0 + std::chrono::nanoseconds(10), nullptr));
    });
    other.join();
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    queue->drainLocked();
    ASSERT_TRUE(queue->stage(record("c"), t0 + std::chrono::nanoseconds(5), nullptr));
    queue->drainLocked();
    EXPECT_EQ(namesOf(queue->eventsLocked()), (std::vector<std::string>{"a", "b", "c"}));
}

// Several threads' events, their clock readings interleaved unevenly (runs of one thread, then
// of another, some threads far ahead): one drain numbers them all in the order of their
// readings, each thread's in its own order.
TEST(EventQueueStaging, OneDrainOfManyThreadsNumbersEveryEventInTheOrderOfItsReading) {
    using Clock = std::chrono::system_clock;
    auto queue = EventQueue::create();
    queue->startAt(0, 0);
    constexpr int kThreads = 5;
    constexpr int kEach = 400;
    // Thread t's i-th reading: its own pace, so that which thread is next keeps changing.
    auto readingOf = [](int t, int i) {
        return static_cast<std::int64_t>(i) * (t + 1) * 7 + (i % (t + 2)) * 3 + t;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Clock::time_point at{std::chrono::nanoseconds(readingOf(t, i))};
                ASSERT_TRUE(
                    queue->stage(record(std::to_string(t) + "-" + std::to_string(i)), at, nullptr));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    queue->drainLocked();
    const std::vector<EventPayload> events = queue->eventsLocked();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
    std::int64_t last = -1;
    std::vector<int> next(kThreads, 0);
    for (const EventPayload& e : events) {
        const int t = std::stoi(e.eventName.substr(0, e.eventName.find('-')));
        const int i = std::stoi(e.eventName.substr(e.eventName.find('-') + 1));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << e.eventName;
        EXPECT_GE(readingOf(t, i), last) << e.eventName << " numbered before an earlier reading";
        last = readingOf(t, i);
    }
}

// Bounded memory: once stored, what lies beyond the window (and beyond the next batch) lets go
// of its records and keeps its place; the delivery asks for it back only when it comes near,
// and a place whose group is not read back (damaged) is passed over.
TEST(EventQueueWindow, StoredSegmentsBeyondTheWindowAreReadBackWhenTheirTurnComes) {
    constexpr std::size_t kWindow = 2 * 1024 * 1024;
    auto queue = EventQueue::create(kWindow);
    queue->startAt(0, 0);
    const std::string padding(200, 'x');  // about 330 events to a 64 KiB segment
    constexpr int kEvents = 24'000;       // over two windows of records
    std::vector<std::string> all;
    {
        std::lock_guard<AdaptiveMutex> guard(queue->mutex());
        for (int i = 0; i < kEvents; ++i) {
            all.push_back(record("e" + std::to_string(i) + padding));
            appendNow(*queue, all.back());
        }
    }
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    // What the writer would have stored, as rows.
    std::vector<EventJournal::Group> rows;
    bool more = false;
    for (const auto& segment : queue->unwrittenLocked(SIZE_MAX, more)) {
        segment->written = true;
        rows.push_back(segment->group);
    }
    ASSERT_GT(rows.size(), 8u);
    const std::size_t everything = queue->residentBytesLocked();

    queue->evictLocked();
    EXPECT_EQ(queue->residentBytesLocked(), everything) << "unbounded without a store that keeps";
    queue->setBoundedLocked(true);
    queue->pinLocked(true);
    queue->evictLocked();
    EXPECT_EQ(queue->residentBytesLocked(), everything) << "pinned";
    queue->pinLocked(false);
    queue->evictLocked();
    EXPECT_LE(queue->residentBytesLocked(), kWindow + 64 * 1024);
    EXPECT_EQ(queue->countLocked(), static_cast<std::size_t>(kEvents)) << "the places count";
    EXPECT_FALSE(queue->missingLocked()) << "the window holds the next batches";

    // Delivered until the places come near: they are asked for, a window's worth.
    std::uint64_t resident = 0;
    while (!queue->missingLocked()) {
        auto batch = queue->takeBatchLocked();
        ASSERT_FALSE(batch.records.empty());
        for (std::size_t i = 0; i < batch.records.size(); ++i) {
            ASSERT_EQ(batch.records[i], all[batch.firstSeq + i]);
        }
        queue->advanceLocked(batch.firstSeq + batch.records.size());
        resident = batch.firstSeq + batch.records.size();
    }
    auto range = *queue->missingLocked();
    EXPECT_GE(range.from, resident);
    // One row of the range does not read back (damaged): its events are passed over.
    std::vector<EventJournal::Group> readBack;
    std::uint64_t skippedFrom = 0;
    std::uint64_t skippedTo = 0;
    for (const auto& row : rows) {
        if (row.firstSeq >= range.from && row.firstSeq < range.to) {
            if (skippedTo == 0 && row.firstSeq > range.from) {
                skippedFrom = row.firstSeq;
                skippedTo = row.firstSeq + row.count;
                continue;
            }
            readBack.push_back(row);
        }
    }
    ASSERT_NE(skippedTo, 0u) << "the range holds two rows or more";
    queue->fillLocked(range, readBack);
    std::vector<std::uint64_t> sent;
    while (queue->headLocked() < range.to) {
        ASSERT_FALSE(queue->missingLocked() && queue->missingLocked()->from < range.to);
        auto batch = queue->takeBatchLocked();
        ASSERT_FALSE(batch.records.empty());
        for (std::size_t i = 0; i < batch.records.size(); ++i) {
            ASSERT_EQ(batch.records[i], all[batch.firstSeq + i]) << batch.firstSeq + i;
            sent.push_back(batch.firstSeq + i);
        }
        queue->advanceLocked(batch.firstSeq + batch.records.size());
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t seq = resident; seq < range.to; ++seq) {
        if (seq < skippedFrom || seq >= skippedTo) {
            expected.push_back(seq);
        }
    }
    EXPECT_EQ(sent, expected) << "in order, each once, the damaged row's events passed over";
}

// A backlog of small events, stored in many small segments as a steady recording leaves them
// (the writer seals what it stores, every few hundred events): the window counts each event's
// end besides its record, so small events, whose ends weigh nearly as much, stay within the
// window's memory too. The backlog is read back and delivered whole, in order.
TEST(EventQueueWindow, ABacklogOfSmallEventsInManySegmentsKeepsWithinTheWindowsMemory) {
    constexpr std::size_t kWindow = 256 * 1024;
    auto queue = EventQueue::create(kWindow);
    queue->startAt(0, 0);
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    queue->setBoundedLocked(true);
    constexpr int kEvents = 30'000;  // three windows of records
    constexpr int kPerSegment = 150;
    std::vector<std::string> all;
    std::vector<EventJournal::Group> rows;
    char name[16];
    for (int i = 0; i < kEvents; ++i) {
        std::snprintf(name, sizeof name, "e%05d", i);
        all.push_back(record(name));
        appendNow(*queue, all.back());
        if ((i + 1) % kPerSegment == 0) {
            bool more = false;
            for (const auto& segment : queue->unwrittenLocked(SIZE_MAX, more)) {
                segment->written = true;
                rows.push_back(segment->group);
            }
            queue->evictLocked();
        }
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEvents / kPerSegment));
    const std::size_t size = all.front().size();  // every record the same size
    ASSERT_GT(size * kEvents, 2 * kWindow);
    // The records of a window's worth of events, each with its end, and a segment beyond.
    const std::size_t window = kWindow / (size + sizeof(std::uint32_t)) * size + kPerSegment * size;
    ASSERT_LT(window + kPerSegment * size, kWindow) << "the ends must count";
    EXPECT_LE(queue->residentBytesLocked(), window);
    EXPECT_EQ(queue->countLocked(), static_cast<std::size_t>(kEvents)) << "the places count";

    // Delivered in backlog batches, reading back what is asked for, evicting after each step.
    queue->noteBehindLocked();
    std::vector<std::string> sent;
    std::size_t reads = 0;
    while (!queue->emptyLocked()) {
        if (auto range = queue->missingLocked()) {
            std::vector<EventJournal::Group> readBack;
            for (const auto& row : rows) {
                if (row.firstSeq >= range->from && row.firstSeq < range->to) {
                    readBack.push_back(row);
                }
            }
            queue->fillLocked(*range, readBack);
            ++reads;
            ASSERT_LE(queue->residentBytesLocked(), window) << "up to the window's end";
            continue;
        }
        auto batch = queue->takeBatchLocked();
        ASSERT_FALSE(batch.records.empty());
        ASSERT_EQ(batch.firstSeq, sent.size());
        for (auto record : batch.records) {
            sent.emplace_back(record);
        }
        queue->advanceLocked(batch.firstSeq + batch.records.size());
        queue->evictLocked();
        ASSERT_LE(queue->residentBytesLocked(), window);
    }
    EXPECT_EQ(sent, all) << "whole, in order, each once";
    // Half a window or more at a time, not a segment at a time.
    EXPECT_LE(reads, 2 * (size + sizeof(std::uint32_t)) * kEvents / kWindow + 2);
}

// A caller that forgot the queue's lock stops at the method's first line in a debug build,
// instead of racing the recordings and the writer unseen.
TEST(EventQueueDeathTest, ALockedMethodCalledWithoutTheLockStops) {
#ifdef NDEBUG
    GTEST_SKIP() << "a release build checks no lock";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = EventQueue::create();
    const std::vector<std::pair<const char*, std::function<void()> > > calls = {
        {"drainLocked", [&] { queue->drainLocked(); }},
        {"takeBatchLocked", [&] { queue->takeBatchLocked(); }},
        {"headLocked", [&] { static_cast<void>(queue->headLocked()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(call(), "the lock is not held");
    }
    std::lock_guard<AdaptiveMutex> guard(queue->mutex());
    for (const auto& [name, call] : calls) {
        call();  // held: each runs
    }
#endif
}

}  // namespace
}  // namespace nimbrel::test
