#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <boost/json.hpp>

#include "events/EventTracker.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Outcome = EventTracker::FlushOutcome;

constexpr const char* kSingle = "/v1/events";
constexpr const char* kBatch = "/v1/events/batch";

std::vector<Reply> times(int n, const Reply& reply) {
    return std::vector<Reply>(static_cast<std::size_t>(n), reply);
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

// A tracker over a real store file, a real HTTP client on a loopback service and this
// thread's run loop as the main thread. The client retries quickly (4 attempts), the writer
// gathers for 20 ms.
class Tracker : public testing::Test {
  protected:
    std::shared_ptr<EventTracker> makeTracker(std::size_t windowBytes = EventQueue::kWindowBytes) {
        EventTracker::Options options;
        options.writeDelay = 20ms;
        options.writeRetry = 50ms;
        options.windowBytes = windowBytes;
        return EventTracker::create(client, store, MainThread(loop.dispatcher()), notifications,
                                    options);
    }

    // What a new launch over the same file would find pending.
    std::vector<std::string> storedNames() { return namesOf(storedEvents(store)); }

    // The events of every request to the service, in arrival order, by name.
    std::vector<std::string> deliveredNames() const { return deliveredEventNames(service); }

    // Scenario: runs the main thread for `window`; true when no further request reached the
    // service meanwhile (it ends as soon as one does).
    bool noRequestWithin(std::chrono::milliseconds window) {
        const std::size_t before = service.requests().size();
        return !loop.runUntil([&] { return service.requests().size() > before; }, window);
    }

    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& r : service.requests()) {
            sizes.push_back(r.path == kSingle ? 1
                                              : json::parse(r.body).at("events").as_array().size());
        }
        return sizes;
    }

    static std::vector<std::string> names(const std::string& prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) {
            out.push_back(prefix + std::to_string(i));
        }
        return out;
    }

    static std::vector<EventPayload> events(const std::vector<std::string>& names) {
        std::vector<EventPayload> out;
        double t = 1.0;
        for (const auto& n : names) {
            out.push_back({std::nullopt, n, std::nullopt, t++});
        }
        return out;
    }

    static void track(EventTracker& tracker, const std::vector<std::string>& names) {
        for (const auto& n : names) {
            tracker.track(n, std::nullopt, std::nullopt);
        }
    }

    TempDir dir;
    LoopbackService service;
    RunLoop loop;
    std::shared_ptr<NotificationCenter> notifications = std::make_shared<NotificationCenter>();
    std::shared_ptr<KeyValueStore> store = KeyValueStore::open(dir.file("store.sqlite"));
    std::shared_ptr<NetworkClient> client =
        NetworkClient::create(service.url(), "key", quickRetries());
};

TEST_F(Tracker, StartsWithTheStoredEventsKeepsThemAndSendsNothingUntilAFlush) {
    storeEvents(store, threeEvents());
    auto tracker = makeTracker();
    EXPECT_TRUE(sameEvents(tracker->queuedEvents(), threeEvents()));
    // Scenario: no request within 200 ms.
    EXPECT_FALSE(service.waitForRequests(1, 200ms)) << "construction sends nothing";
    EXPECT_TRUE(sameEvents(storedEvents(store), threeEvents()));

    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "purchase", ""}));
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_EQ(storedNames(), std::vector<std::string>{}) << "a later launch re-sends nothing";
}

TEST_F(Tracker, EveryRecordingIsStoredByTheWriterWithoutAnyFlush) {
    auto tracker = makeTracker();
    track(*tracker, {"a", "b", "c"});
    EXPECT_TRUE(waitUntil([&] { return storedNames().size() == 3; }, 10s));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Tracker, TheHundredthRecordingStartsADeliveryAndThe99thDoesNot) {
    auto tracker = makeTracker();
    track(*tracker, names("e", 0, 99));
    // Scenario: no request within 300 ms.
    EXPECT_FALSE(service.waitForRequests(1, 300ms)) << "the 99th recording started a delivery";
    track(*tracker, {"e99"});
    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    EXPECT_TRUE(waitUntil([&] { return tracker->queuedEvents().empty(); }));
    EXPECT_EQ(deliveredNames(), names("e", 0, 100));
}

// A recording that leaves a full batch or more waiting asks for everything up to and
// including itself: full batches, then the rest, one request at a time, no timer or flush.
TEST_F(Tracker, ARecordingAtTheThresholdSendsTheWholeQueueRestoredEventsIncluded) {
    storeEvents(store, events(names("restored", 0, 151)));
    constexpr auto kAnswerDelay = 40ms;
    service.setDefault(answer(200, "{}", kAnswerDelay));
    auto tracker = makeTracker();
    // Loaded, a full batch waiting, and still nothing sent: a launch is no trigger.
    ASSERT_EQ(tracker->pendingCount(), 151u);
    EXPECT_TRUE(noRequestWithin(200ms)) << "construction sent the stored backlog";
    track(*tracker, {"new"});
    auto expected = names("restored", 0, 151);
    expected.push_back("new");
    // Until the last answer is in: nothing is left to fail once this test's service is gone.
    EXPECT_TRUE(waitUntil([&] { return tracker->pendingCount() == 0; }, 10s));
    EXPECT_EQ(deliveredNames(), expected);
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{100, 52}));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].receivedAt - requests[0].receivedAt, kAnswerDelay * 3 / 4)
        << "the rest left before the full batch was answered";
}

TEST_F(Tracker, ARecordingAfterAFailedFullBatchSendsTheBatchAndItselfAlone) {
    service.script(kBatch, {answer(503), answer(503), answer(503), answer(503), answer(200)});
    auto tracker = makeTracker();
    testing::internal::CaptureStdout();
    track(*tracker, names("e", 0, 100));
    // Waits for the batch's delivery to give up (it asks for nothing more than it).
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::stored);
    EXPECT_EQ(service.requests().size(), 4u) << "one request, four attempts";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류\n");
    service.clearRequests();
    track(*tracker, {"e100"});
    EXPECT_TRUE(waitUntil([&] { return tracker->pendingCount() == 0; }, 10s));
    EXPECT_EQ(deliveredNames(), names("e", 0, 101));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kBatch);
    EXPECT_EQ(requests[1].path, kSingle) << "the one left goes alone";
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_TRUE(storedNames().empty());
}

// Threads that record at once while a batch is under way (their recordings staged apart):
// each of them left a full batch or more waiting, so all of it goes, with no flush.
TEST_F(Tracker, ThreadsRecordingPastTheThresholdDuringADeliveryAreAllSent) {
    service.setDefault(answer(200, "{}", 100ms));
    auto tracker = makeTracker();
    track(*tracker, names("first", 0, 100));
    ASSERT_TRUE(service.waitForRequests(1, 10s));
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
    const std::size_t total = 100 + kThreads * kEach;
    EXPECT_TRUE(waitUntil([&] { return tracker->pendingCount() == 0; }, 20s));
    EXPECT_EQ(deliveredNames().size(), total);
    auto sizes = batchSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), total % 100);
    sizes.pop_back();
    EXPECT_EQ(sizes, std::vector<std::size_t>(total / 100, 100));
}

struct SendCase {
    const char* name;
    std::vector<EventPayload> events;
    const char* path;
    const char* body;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const SendCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerSends : public Tracker, public testing::WithParamInterface<SendCase> {};

TEST_P(TrackerSends, OneEventAloneTwoOrMoreAsABatchBothWithTheirData) {
    storeEvents(store, GetParam().events);  // recorded by an earlier run
    auto tracker = makeTracker();
    ASSERT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, GetParam().path);
    EXPECT_EQ(json::parse(requests[0].body), json::parse(GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerSends,
    testing::Values(
        SendCase{"one event with data",
                 {{std::nullopt, "buy", StringMap{{"sku", "A1"}}, 1.0}},
                 kSingle,
                 R"({"event_name":"buy","link_id":0,"event_data":{"sku":"A1"}})"},
        SendCase{"one event without data",
                 {{42, "app.open", std::nullopt, 1.0}},
                 kSingle,
                 R"({"event_name":"app.open","link_id":42})"},
        SendCase{"two events in order, the first with data",
                 {{std::nullopt, "buy", StringMap{{"sku", "A1"}}, 1.0},
                  {7, "app.open", std::nullopt, 2.0}},
                 kBatch,
                 R"({"events":[{"link_id":0,"event_name":"buy","event_data":{"sku":"A1"}},
                               {"link_id":7,"event_name":"app.open"}]})"},
        SendCase{"empty data stays an empty object",
                 {{std::nullopt, "a", StringMap{}, 1.0}, {std::nullopt, "b", StringMap{}, 2.0}},
                 kBatch,
                 R"({"events":[{"link_id":0,"event_name":"a","event_data":{}},
                               {"link_id":0,"event_name":"b","event_data":{}}]})"}),
    nimbrel::test::RowName{});

// A burst goes out as full batches, oldest first, and the next request leaves only once the
// previous one was answered.
TEST_F(Tracker, ABurstGoesOutInFullBatchesInOrderOneRequestAtATime) {
    constexpr auto kAnswerDelay = 40ms;
    service.setDefault(answer(200, "{}", kAnswerDelay));
    auto tracker = makeTracker();
    track(*tracker, names("e", 0, 450));
    ASSERT_EQ(tracker->flushAndWait(in(30s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), names("e", 0, 450));
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{100, 100, 100, 100, 50}));
    auto requests = service.requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].receivedAt - requests[i - 1].receivedAt, kAnswerDelay * 3 / 4)
            << "request " << i << " left before the one before it was answered";
    }
}

struct BacklogCase {
    const char* name;
    std::vector<Reply> batchReplies;  // the batch requests' answers in turn; the last repeats
    std::vector<std::size_t> requestSizes;
};

void PrintTo(const BacklogCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerBacklog : public Tracker, public testing::WithParamInterface<BacklogCase> {};

// Once the service has failed a request, a backlog of two full batches or more goes in
// requests of up to 1,000 events, oldest first, each event accepted once; a 413 still splits
// one. Once the queue is down to less than a full batch, a burst goes in batches of 100 again.
TEST_P(TrackerBacklog, GoesInLargerRequestsOnceTheServiceFailedOne) {
    const BacklogCase& row = GetParam();
    service.script(kBatch, row.batchReplies);
    auto tracker = makeTracker();
    const auto backlog = names("e", 0, 2500);
    testing::internal::CaptureStdout();
    track(*tracker, backlog);
    const auto deadline = in(30s);
    while (tracker->pendingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        tracker->flushAndWait(deadline);  // again after a round that failed
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(tracker->pendingCount(), 0u);
    EXPECT_EQ(batchSizes(), row.requestSizes);
    // The events of the accepted requests (the answer of request i is the script's i-th).
    std::vector<std::string> accepted;
    const auto requests = service.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Reply& reply = row.batchReplies[std::min(i, row.batchReplies.size() - 1)];
        if (reply.status != 200) {
            continue;
        }
        const json::value body = json::parse(requests[i].body);
        for (const auto& item : body.at("events").as_array()) {
            accepted.emplace_back(item.at("event_name").as_string());
        }
    }
    EXPECT_EQ(accepted, backlog) << "in order, each once";

    service.clearRequests();
    service.script(kBatch, {answer(200)});
    track(*tracker, names("later", 0, 250));
    ASSERT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    // Caught up: requests of at most 100 again. How the 250 split depends on how far the
    // recording got while the first of them went (100, 100, 50 when it was done first).
    const std::vector<std::size_t> later = batchSizes();
    EXPECT_EQ(std::accumulate(later.begin(), later.end(), std::size_t{0}), 250u);
    EXPECT_TRUE(std::all_of(later.begin(), later.end(), [](std::size_t n) { return n <= 100; }))
        << testing::PrintToString(later);
}

// The first answer comes late, so that the whole backlog is queued before the second request.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackerBacklog,
    testing::Values(
        BacklogCase{
            "a healthy service: batches of 100", {answer(200)}, std::vector<std::size_t>(25, 100)},
        BacklogCase{"a request retried once",
                    {answer(503, "{}", 100ms), answer(200)},
                    {100, 100, 1000, 1000, 400}},
        BacklogCase{"a round that failed",
                    {answer(503, "{}", 100ms), answer(503), answer(503), answer(503), answer(200)},
                    {100, 100, 100, 100, 1000, 1000, 500}},
        BacklogCase{"a large request refused with 413 is split in halves",
                    {answer(503, "{}", 100ms), answer(200), answer(413), answer(413), answer(413),
                     answer(413), answer(200)},
                    {100, 100, 1000, 1000, 1000, 1000, 500, 500, 1000, 400}}),
    nimbrel::test::RowName{});

// Far more than one segment holds (64 KiB of records): the segments a burst fills, made
// ready ahead of it, keep every event once and in order, in the store and in the deliveries.
TEST_F(Tracker, ABurstOverManySegmentsIsStoredAndDeliveredWholeInOrder) {
    const auto burst = names("event-", 0, 20'000);
    service.setDefault(answer(503));
    auto tracker = makeTracker();
    testing::internal::CaptureStdout();
    track(*tracker, burst);
    EXPECT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(storedNames(), burst);

    service.clearRequests();
    service.setDefault(answer(200));
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), burst);
    // What the failures left is a backlog: it goes in larger requests.
    EXPECT_EQ(batchSizes(), std::vector<std::size_t>(20, 1000));
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// With a working store, memory keeps a window of the queue: what waits beyond it lives only in
// the journal and is read back in order when its turn comes, whether recorded now or by an
// earlier launch. Nothing is lost or sent twice.
TEST_F(Tracker, BeyondAWindowTheQueueLivesInTheJournalAndIsReadBackInOrder) {
    const auto burst = names("event-", 0, 20'000);
    const StringMap data{{"padding", std::string(300, 'p')}};  // about three windows of records
    constexpr std::size_t kWindow = 2 * 1024 * 1024;
    constexpr std::size_t kBound = kWindow + 64 * 1024;
    service.setDefault(answer(503));
    testing::internal::CaptureStdout();
    {
        auto tracker = makeTracker(kWindow);
        for (const auto& name : burst) {
            tracker->track(name, std::nullopt, data);
        }
        // Stored, and the delivery that the burst started has given up.
        ASSERT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
        EXPECT_TRUE(waitUntil([&] { return tracker->residentBytes() <= kBound; }))
            << tracker->residentBytes() << " bytes in memory";
        EXPECT_EQ(namesOf(tracker->queuedEvents()), burst) << "read back for a look";
        tracker->stop(in(10s));
    }
    testing::internal::GetCapturedStdout();

    service.clearRequests();
    service.setDefault(answer(200));
    auto later = makeTracker(kWindow);  // a later launch over the same file
    EXPECT_EQ(later->pendingCount(), burst.size());
    EXPECT_LE(later->residentBytes(), kBound) << "the stored events are not all read";
    ASSERT_EQ(later->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), burst);
    EXPECT_EQ(batchSizes(), std::vector<std::size_t>(200, 100));
    EXPECT_EQ(later->readBackEvents(), burst.size()) << "each read back once, ahead of its turn";
    later->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// A burst that fits the window (its records and their ends) stays in memory while it is
// stored and delivered: nothing of it is read back, however far the delivery lags behind.
TEST_F(Tracker, ABurstThatFitsTheWindowIsNeverReadBack) {
    const auto burst = names("event-", 0, 25'000);
    const StringMap data{{"padding", std::string(250, 'p')}};
    const std::size_t size =
        EventRecord::encode(EventPayload{std::nullopt, burst.back(), data, 1.0}).size();
    ASSERT_LT(burst.size() * (size + sizeof(std::uint32_t)), EventQueue::kWindowBytes);
    ASSERT_GT(burst.size() * size, EventQueue::kWindowBytes / 2);
    auto tracker = makeTracker();
    for (const auto& name : burst) {
        tracker->track(name, std::nullopt, data);
    }
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), burst);
    EXPECT_EQ(tracker->readBackEvents(), 0u);
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// Small events (a short name, no data) weigh little more than their ends: the window counts
// each event's end with its record, so a backlog of them left by a failing service stays
// within the window's memory too, lives in the journal, and is delivered whole and in order
// once the service is back.
TEST_F(Tracker, ABacklogOfSmallEventsKeepsOnlyAWindowOfThemInMemory) {
    const auto backlog = names("e-", 10'000, 40'000);  // names of one length
    const std::size_t size =
        EventRecord::encode(EventPayload{std::nullopt, backlog.front(), std::nullopt, 1.0}).size();
    constexpr std::size_t kWindow = 128 * 1024;
    // The window's records (each event's end counted too) and the segments at its edges (64 KiB
    // at most each).
    const std::size_t bound = kWindow / (size + sizeof(std::uint32_t)) * size + 2 * 64 * 1024;
    ASSERT_LT(bound, size * backlog.size() / 2);
    service.setDefault(answer(503));
    auto tracker = makeTracker(kWindow);
    testing::internal::CaptureStdout();
    track(*tracker, backlog);
    ASSERT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(waitUntil([&] { return tracker->residentBytes() <= bound; }))
        << tracker->residentBytes() << " bytes in memory";
    EXPECT_EQ(tracker->pendingCount(), backlog.size());

    service.clearRequests();
    service.setDefault(answer(200));
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), backlog) << "whole, in order, each once";
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// A burst recorded faster than the store can take it (by four threads, while a delivery reads
// back what memory let go of) waits a moment for the writer once it is far enough ahead:
// memory holds about that much of it, not all of it, and every event arrives.
TEST_F(Tracker, ABurstFasterThanTheStoreHoldsOnlyABoundedPartOfItselfInMemory) {
    constexpr std::uint64_t kEvents = 3 * EventTracker::kMaxUnstoredEvents;
    const StringMap data{{"level", "12"}, {"mode", "ranked"}};
    const std::size_t size =
        EventRecord::encode(EventPayload{std::nullopt, "level_complete", data, 1.0}).size();
    // Far enough ahead, the window beyond, and the segments at their edges.
    const std::size_t bound =
        EventTracker::kMaxUnstoredEvents * size + EventQueue::kWindowBytes + 4 * 64 * 1024;
    ASSERT_LT(bound, kEvents * size * 2 / 3);
    auto tracker = makeTracker();
    std::atomic<bool> recording{true};
    std::size_t most = 0;
    std::thread sampler([&] {
        while (recording) {
            most = std::max(most, tracker->residentBytes());
            std::this_thread::sleep_for(1ms);
        }
    });
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < kEvents / kThreads; ++i) {
                tracker->track("level_complete", std::nullopt, data);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    recording = false;
    sampler.join();
    EXPECT_LE(most, bound) << "bytes of records in memory at most";
    EXPECT_EQ(tracker->flushAndWait(in(120s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames().size(), kEvents) << "every one once";
}

// The events whose names start with `prefix`, in their order.
std::vector<std::string> withPrefix(const std::vector<std::string>& all,
                                    const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : all) {
        if (n.rfind(prefix, 0) == 0) {
            out.push_back(n);
        }
    }
    return out;
}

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

    service.setDefault(answer(503));
    testing::internal::CaptureStdout();
    record();
    EXPECT_EQ(tracker->flushAndWait(in(20s)), Outcome::stored);
    testing::internal::GetCapturedStdout();
    SCOPED_TRACE("stored");
    check(storedNames());

    service.clearRequests();
    service.setDefault(answer(200));
    ASSERT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    SCOPED_TRACE("delivered");
    check(deliveredNames());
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
    const auto got = deliveredNames();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kRounds * kThreads * 4));
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kThreads; ++k) {
            const std::string prefix = "r" + std::to_string(round) + "k" + std::to_string(k) + "-";
            EXPECT_EQ(withPrefix(got, prefix), names(prefix, 0, 4)) << prefix;
        }
    }
}

TEST_F(Tracker, AFailedDeliveryKeepsEverythingStoredAndTheNextOneSendsItOnce) {
    service.setDefault(answer(503));
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::stored);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류\n");
    EXPECT_EQ(service.requests().size(), 4u) << "one request, four attempts";
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b"}));

    track(*tracker, {"c"});
    service.clearRequests();
    service.setDefault(answer(200));
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"a", "b", "c"}));
    tracker->stop(in(10s));
    EXPECT_TRUE(storedNames().empty());
}

// One event the service cannot take must not hold up the others: the batch is split until
// the event is alone, then it is kept aside and delivery goes on, in order.
TEST_F(Tracker, ARefusedBatchIsSplitAndTheEventRefusedAloneIsKeptAside) {
    storeEvents(store, {{std::nullopt, "a", std::nullopt, 1.0},
                        {std::nullopt, "poison", std::nullopt, 2.0},
                        {std::nullopt, "c", std::nullopt, 3.0},
                        {std::nullopt, "d", std::nullopt, 4.0}});
    // [a poison c d] and then [a poison] are refused; "a" alone passes, "poison" alone is
    // refused four times; [c d] passes.
    auto batchScript = times(8, answer(413));
    batchScript.push_back(answer(200));
    service.script(kBatch, batchScript);
    auto singleScript = times(1, answer(200));
    for (const auto& r : times(4, answer(413))) {
        singleScript.push_back(r);
    }
    singleScript.push_back(answer(200));
    service.script(kSingle, singleScript);

    auto tracker = makeTracker();
    testing::internal::CaptureStdout();
    EXPECT_EQ(tracker->flushAndWait(in(20s)), Outcome::delivered);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[Nimbrel] ERROR: 서버가 거부한 이벤트를 따로 보관했습니다 (HTTP 413): poison\n");
    auto accepted = service.requests();
    std::vector<std::string> passed;
    std::size_t batches = 0;
    std::size_t singles = 0;
    for (const auto& r : accepted) {
        (r.path == kBatch ? batches : singles)++;
    }
    EXPECT_EQ(batches, 9u);
    EXPECT_EQ(singles, 5u);
    EXPECT_EQ(json::parse(accepted.back().body),
              json::parse(
                  R"({"events":[{"link_id":0,"event_name":"c"},{"link_id":0,"event_name":"d"}]})"));
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    EXPECT_TRUE(storedNames().empty());
    EXPECT_EQ(namesOf(tracker->refusedEvents()), (std::vector<std::string>{"poison"}));
}

TEST_F(Tracker, ARefusalOfEveryRequestKeepsEverythingQueued) {
    service.setDefault(answer(401));
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::stored);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(tracker->refusedEvents().empty());
}

// The delivery's failure line reaches the host's log handler on a library thread; a handler
// that flushes there must get its answer at once, not wait for the thread it blocks.
TEST_F(Tracker, AFlushFromTheLogHandlerOnALibraryThreadDoesNotWaitForItself) {
    service.setDefault(answer(503));
    auto tracker = makeTracker();
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> took;
    NimbrelLog::setDestination(
        [&](LogLevel, std::string_view) {
            const auto start = std::chrono::steady_clock::now();
            tracker->flushAndWait(in(20s));
            std::lock_guard<std::mutex> guard(mutex);
            took.push_back(std::chrono::steady_clock::now() - start);
        },
        LogLevel::error);
    track(*tracker, {"a", "b"});
    EXPECT_EQ(tracker->flushAndWait(in(30s)), Outcome::stored);
    NimbrelLog::setDestination(nullptr, LogLevel::info);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_FALSE(took.empty());
    for (auto t : took) {
        EXPECT_LT(t, 5s) << "the handler's flush waited for the thread it ran on";
    }
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b"}));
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
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"fine"}));
}

// One bad string must not make the request (or the stored events) unreadable.
TEST_F(Tracker, InvalidUtf8IsRepairedAtRecordingSoTheEventStaysDeliverable) {
    auto tracker = makeTracker();
    tracker->track("bad\xff", std::nullopt, StringMap{{"k\xfe", "v\xc3"}});
    ASSERT_TRUE(tracker->storeNow(in(10s)));
    auto reloaded = storedEvents(store);
    ASSERT_EQ(reloaded.size(), 1u) << "the stored event reads back";
    EXPECT_EQ(reloaded[0].eventName, "bad\xef\xbf\xbd");

    ASSERT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    json::value body = json::parse(service.requests(kSingle).back().body);  // valid UTF-8
    EXPECT_EQ(body.at("event_name"), "bad\xef\xbf\xbd");
    EXPECT_EQ(body.at("event_data"), json::parse("{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}"));
}

// Recording never waits for the store: with the file locked by another connection every
// recording returns, and the writer stores them all once the lock is gone.
TEST_F(Tracker, ALockedStoreHoldsUpNoRecordingAndLosesNothing) {
    service.stop();  // nothing is delivered: everything must reach the store
    auto tracker = makeTracker();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("store.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStdout();  // the failed deliveries' lines
    track(*tracker, names("e", 0, 1000));
    EXPECT_FALSE(tracker->storeNow(in(300ms))) << "the store is locked";
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(tracker->storeNow(in(20s)));
    EXPECT_EQ(storedNames(), names("e", 0, 1000));
    testing::internal::GetCapturedStdout();
}

TEST_F(Tracker, AfterStopEverythingIsStoredAndNothingMoreIsRecorded) {
    service.setDefault(answer(200, "{}", 5s));  // a delivery under way is not waited for
    auto tracker = makeTracker();
    track(*tracker, {"a", "b"});
    tracker->flush();
    tracker->stop(in(10s));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"a", "b"}));
    track(*tracker, {"late"});
    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"a", "b"}));
    tracker->stop(in(10s));  // a second stop is harmless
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
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"afresh"}));
}

TEST_F(Tracker, AnEmptyFlushTickOrBackgroundMoveSendsNothing) {
    auto tracker = makeTracker();
    EXPECT_EQ(tracker->flushAndWait(in(10s)), Outcome::delivered);
    tracker->startBatchTimer(0.01);
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(noRequestWithin(200ms)) << "in about twenty ticks";
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Tracker, TheTimerAndTheBackgroundMoveDeliverUntilTheTrackerIsDestroyed) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.02);
    track(*tracker, {"by-timer"});
    ASSERT_TRUE(loop.runUntil([&] { return deliveredNames().size() == 1; }, 10s));
    tracker->startBatchTimer(3600);  // replaces the 20 ms timer
    track(*tracker, {"by-background"});
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    ASSERT_TRUE(loop.runUntil([&] { return deliveredNames().size() == 2; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return tracker->queuedEvents().empty(); }));

    track(*tracker, {"after"});
    ASSERT_TRUE(waitUntil([&] { return tracker.use_count() == 1; }));
    std::weak_ptr<EventTracker> weak = tracker;
    tracker.reset();
    ASSERT_TRUE(weak.expired());
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(noRequestWithin(200ms)) << "a destroyed tracker delivered";
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"by-timer", "by-background"}));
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
    EXPECT_TRUE(noRequestWithin(200ms)) << "a timer ticked";
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(tracker->queuedEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerBadInterval,
    testing::Values(IntervalCase{"zero", 0.0}, IntervalCase{"negative", -1.0},
                    IntervalCase{"NaN", std::numeric_limits<double>::quiet_NaN()},
                    IntervalCase{"minus infinity", -std::numeric_limits<double>::infinity()}),
    nimbrel::test::RowName{});

// Four application threads record while the timer, the threshold and background moves start
// deliveries. The service is down for the first half and up for the rest. Every event is
// delivered exactly once, and a later launch finds nothing left to send.
TEST_F(Tracker, ConcurrentRecordingAndDeliveryLosesAndDuplicatesNothing) {
    service.stop();  // refused connections: a failed send never reaches the service
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.005);
    constexpr int kThreads = 4;
    constexpr int kEach = 2500;
    std::atomic<int> tracked{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                tracker->track("t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt,
                               StringMap{{"i", std::to_string(i)}});
                ++tracked;
            }
            ++finished;
        });
    }
    int steps = 0;
    bool up = false;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            if (steps++ % 50 == 0) {
                notifications->post(UIApplicationDidEnterBackgroundNotification);
            }
            if (!up && tracked.load() >= kThreads * kEach / 2) {
                up = service.start();
            }
            return up && finished.load() == kThreads;
        },
        60s));
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(tracker->flushAndWait(in(60s)), Outcome::delivered);
    tracker->stop(in(10s));
    testing::internal::GetCapturedStdout();

    auto received = deliveredNames();
    std::multiset<std::string> delivered(received.begin(), received.end());
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (auto& n : names("t" + std::to_string(t) + "-", 0, kEach)) {
            expected.insert(n);
        }
    }
    EXPECT_TRUE(delivered == expected) << delivered.size() << " delivered of " << expected.size();
    EXPECT_TRUE(storedNames().empty());
}

}  // namespace
}  // namespace nimbrel::test
