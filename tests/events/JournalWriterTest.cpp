// The journal's writer on its own, over a real store file and a real queue: what reaches the
// store for what happens in the queue, and that a failed transaction loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventQueue.hpp"
#include "events/EventRecord.hpp"
#include "events/JournalWriter.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "support/Events.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Wires a journal, a queue and a writer to one store file, with the tests standing in for whatever
// records and delivers events. The helpers take the queue's mutex themselves, so a caller must not
// already hold it. The members' order matters: the writer is declared last and so destroyed first,
// while the store, journal, queue and condition it was built on still exist.
class Writer {
  public:
    explicit Writer(const std::string& path, JournalWriter::Timing timing = {20ms, 50ms},
                    std::size_t windowBytes = EventQueue::kWindowBytes)
        : store(KeyValueStore::open(path)), journal(store), queue(EventQueue::create(windowBytes)) {
        // The queue and the writer start from the same head and next number, because settle()
        // later compares positions read from the queue with what the writer says is stored.
        EventJournal::Pending pending = journal.prepare();
        queue->startAt(pending.head, pending.nextSeq);
        writer = std::make_unique<JournalWriter>(queue, &journal, timing, progress);
        writer->startAt(pending.head, pending.nextSeq);
        writer->start(nullptr);
    }

    // Stages all the names, drains and wakes the writer under one hold of the mutex, so the events
    // become visible to other holders of it together. A failed ASSERT leaves only this helper, not
    // the test that called it.
    void record(std::initializer_list<const char*> names) {
        std::lock_guard<AdaptiveMutex> guard(queue->mutex());
        for (const char* name : names) {
            ASSERT_TRUE(queue->stage(
                EventRecord::encode(EventPayload{std::nullopt, name, std::nullopt, 1.0}), nullptr));
        }
        queue->drainLocked();
        writer->wakeLocked();
    }

    // The head moves past `count` events, delivered; `refusedFirst` keeps the first aside.
    void deliver(std::uint64_t count, bool refusedFirst = false) {
        // `count` includes the refused event: with "a" and "b" queued, deliver(1, true) hands "a"
        // over as refused and moves the head by one, so "b" stays pending.
        std::lock_guard<AdaptiveMutex> guard(queue->mutex());
        if (refusedFirst) {
            auto batch = queue->takeBatchLocked();
            // Handed over before the head moves and under the same lock, so no holder of the mutex
            // sees the head past the event while its refusal is still unknown. The record is
            // copied into a string of its own.
            writer->keepRefusedLocked({std::string(batch.records.front()), 422});
        }
        queue->advanceLocked(queue->headLocked() + count);
        writer->wakeLocked();
    }

    // The queue and the writer are told in one hold of the mutex, so no event can be recorded
    // between the two discards.
    void discard() {
        std::lock_guard<AdaptiveMutex> guard(queue->mutex());
        queue->discardLocked();
        writer->discardLocked();
    }

    // Waits until the store holds everything the queue holds now.
    bool settle(std::chrono::milliseconds within = 10s) {
        std::unique_lock<AdaptiveMutex> lock(queue->mutex());
        queue->drainLocked();
        // The end and the head are taken once, before the wait lets go of the mutex, so the goal
        // doesn't shift if more is recorded meanwhile.
        const auto end = queue->endLocked();
        const auto head = queue->headLocked();
        writer->storeNowLocked();
        // Gives the condition's last value: false means the time ran out with something still
        // unstored, which the locked store test relies on.
        return progress.wait_for(lock, within, [&] { return writer->storedLocked(end, head); });
    }

    std::shared_ptr<KeyValueStore> store;
    EventJournal journal;
    std::shared_ptr<EventQueue> queue;
    // The `_any` kind, because it has to wait on the queue's AdaptiveMutex rather than on a
    // std::mutex.
    std::condition_variable_any progress;
    std::unique_ptr<JournalWriter> writer;
};

// `stored` and `refused` are the event names expected in the file afterwards, in order.
struct WriteCase {
    const char* name;
    std::function<void(Writer&)> steps;
    std::vector<std::string> stored;
    std::vector<std::string> refused;
};

void PrintTo(const WriteCase& row, std::ostream* out) {
    *out << row.name;
}

class JournalWrites : public testing::TestWithParam<WriteCase> {
  protected:
    TempDir dir;
};

// Then a new launch over the same file finds exactly what is pending and what was refused.
TEST_P(JournalWrites, StoreWhatTheQueueHolds) {
    Writer w(dir.file("store.sqlite"));
    GetParam().steps(w);
    ASSERT_TRUE(w.settle());
    w.writer->stop(std::chrono::steady_clock::now() + 5s);
    // Opened anew by path, so the names compared below come from what the file holds and not from
    // the queue's memory.
    auto later = KeyValueStore::open(dir.file("store.sqlite"));
    EXPECT_EQ(namesOf(storedEvents(later)), GetParam().stored);
    EXPECT_EQ(namesOf(EventJournal(later).refusedEvents()), GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalWrites,
    testing::Values(WriteCase{"recordings, without being asked",
                              [](Writer& w) {
                                  w.record({"a", "b", "c"});
                              },
                              {"a", "b", "c"},
                              {}},
                    WriteCase{"a delivery moves the head",
                              [](Writer& w) {
                                  w.record({"a", "b", "c"});
                                  // Settling first makes the delivery apply to rows already in the
                                  // store. With all three there, moving the head by two must leave
                                  // only "c".
                                  ASSERT_TRUE(w.settle());
                                  w.deliver(2);
                              },
                              {"c"},
                              {}},
                    WriteCase{"an event refused alone is kept aside, never pending",
                              [](Writer& w) {
                                  w.record({"a", "b"});
                                  w.deliver(1, true);
                              },
                              {"b"},
                              {"a"}},
                    WriteCase{"a discard forgets what was stored; later ones are kept",
                              [](Writer& w) {
                                  w.record({"a", "b"});
                                  // Without this wait the discard could come before anything was
                                  // written, and the case wouldn't show that stored rows are
                                  // forgotten.
                                  ASSERT_TRUE(w.settle());
                                  w.discard();
                                  w.record({"c"});
                              },
                              {"c"},
                              {}},
                    WriteCase{"what is left at stop",
                              [](Writer& w) {
                                  w.record({"a"});
                                  // The test body still settles after this. wait_for checks its
                                  // condition before it waits, so that passes at once when stop()
                                  // has stored "a".
                                  w.writer->stop(std::chrono::steady_clock::now() + 5s);
                              },
                              {"a"},
                              {}}),
    nimbrel::test::RowName{});

// Another connection holds the file's write lock: nothing is stored meanwhile, and once it is
// let go everything is, once.
TEST(JournalWriterFailures, ALockedStoreIsRetriedAndLosesNothing) {
    TempDir dir;
    Writer w(dir.file("store.sqlite"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("store.sqlite").c_str(), &other), SQLITE_OK);
    // Taken only after the Writer has opened and prepared the store, so the lock meets the
    // writer's transactions and not the opening.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStdout();  // the store's failure line
    w.record({"a", "b"});
    EXPECT_FALSE(w.settle(300ms)) << "the store is locked";
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Recorded behind the two events that could not be stored. The exact list below then shows
    // that the retry kept the order and wrote neither of them twice.
    w.record({"c"});
    EXPECT_TRUE(w.settle());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(namesOf(storedEvents(w.store)), (std::vector<std::string>{"a", "b", "c"}));
}

// A burst of several megabytes: stored in steps as it comes, without waiting for the gather
// (here far longer than the test may take), each stored step leaving memory; the first
// launch's flag, recorded with the last event, is never in the store before that event.
TEST(JournalWriterSteps, ABurstIsStoredInStepsAndItsFlagNeverBeforeItsEvent) {
    TempDir dir;
    constexpr std::size_t kWindow = 2 * 1024 * 1024;
    Writer w(dir.file("store.sqlite"), {60s, 50ms}, kWindow);
    const std::string flagKey = "com.nimbrel.sdk.has_launched";
    constexpr int kEvents = 25'000;  // about 6 MB of records, three windows
    const StringMap data{{"padding", std::string(220, 'p')}};
    std::vector<std::string> expected;
    {
        std::lock_guard<AdaptiveMutex> guard(w.queue->mutex());
        w.queue->setBoundedLocked(true);
    }
    std::atomic<bool> done{false};
    std::atomic<bool> flagBeforeEvent{false};
    std::thread watcher([&] {
        while (!done) {
            w.store->read([&](sqlite::Connection& db) {
                // One statement reads both values from one snapshot. With two, a commit in between
                // could make the flag seem earlier than its event. Numbered from 0, the last event
                // is 24,999, so it is stored once the largest first_seq + count reaches 25,000; an
                // empty table counts as 0.
                sqlite::Statement select(db,
                                         "SELECT (SELECT count(*) FROM kv WHERE key = ?1), "
                                         "(SELECT coalesce(max(first_seq + count), 0) FROM "
                                         "nimbrel_events)");
                sqlite3_stmt* s = select.get();
                sqlite3_bind_text(s, 1, flagKey.c_str(), -1, SQLITE_STATIC);
                if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) > 0 &&
                    sqlite3_column_int64(s, 1) < kEvents) {
                    flagBeforeEvent = true;
                }
                return true;
            });
            std::this_thread::yield();
        }
    });
    {
        // All of it at once, the flag included, so that it is there for every step.
        std::lock_guard<AdaptiveMutex> guard(w.queue->mutex());
        for (int i = 0; i < kEvents; ++i) {
            expected.push_back("burst-" + std::to_string(i));
            // stage() takes a pointer to a string it may change, so it gets a copy and the
            // watcher's flagKey stays as it is. Only the last round, i = 24,999, passes it on.
            std::string flag = flagKey;
            ASSERT_TRUE(w.queue->stage(
                EventRecord::encode(EventPayload{std::nullopt, expected.back(), data, 1.0}),
                i + 1 == kEvents ? &flag : nullptr));
        }
        w.queue->drainLocked();
        w.writer->wakeLocked();
    }
    {
        std::unique_lock<AdaptiveMutex> lock(w.queue->mutex());
        const auto end = w.queue->endLocked();
        // Waits directly instead of through settle(), whose storeNowLocked() would ask for the
        // very storing that has to happen unasked. The head is 0 because nothing has been
        // delivered.
        EXPECT_TRUE(w.progress.wait_for(lock, 20s, [&] { return w.writer->storedLocked(end, 0); }))
            << "waited for the gather";
        // At most 2 MiB plus 64 KiB may remain in memory, although all 6 MB or so are still
        // pending. It is checked under the same lock as the wait.
        EXPECT_LE(w.queue->residentBytesLocked(), kWindow + 64 * 1024);
    }
    EXPECT_TRUE(w.store->boolean(flagKey)) << "stored with the last step, not after it";
    // Set before the join, or the watcher would loop forever; joined before the check, so that its
    // last look at the store counts too.
    done = true;
    watcher.join();
    EXPECT_FALSE(flagBeforeEvent);
    w.writer->stop(std::chrono::steady_clock::now() + 5s);
    auto later = KeyValueStore::open(dir.file("store.sqlite"));
    EXPECT_EQ(namesOf(storedEvents(later)), expected);
    EXPECT_TRUE(later->boolean(flagKey));
}

}  // namespace
}  // namespace nimbrel::test
