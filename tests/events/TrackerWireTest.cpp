// The tracker over the real delivery: EventDelivery and NetworkClient against a loopback
// service, where what reaches the wire is what a test checks: paths and bodies, retried and
// failed attempts, splitting, the failure lines, and real completions on the network thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "TrackerFixture.hpp"
#include "events/EventDelivery.hpp"
#include "events/EventTracker.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/LoopbackService.hpp"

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

// The tracker's batches go through EventDelivery to a loopback service. The client retries
// quickly (4 attempts).
class TrackerOverTheWire : public TrackerRig {
  protected:
    std::shared_ptr<EventTracker> makeTracker() {
        return TrackerRig::makeTracker(std::make_shared<EventDelivery>(client));
    }

    // The events of every request to the service, in arrival order, by name.
    std::vector<std::string> deliveredNames() const { return deliveredEventNames(service); }

    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& r : service.requests()) {
            sizes.push_back(r.path == kSingle ? 1
                                              : json::parse(r.body).at("events").as_array().size());
        }
        return sizes;
    }

    LoopbackService service;
    std::shared_ptr<NetworkClient> client =
        NetworkClient::create(service.url(), "key", quickRetries());
};

TEST_F(TrackerOverTheWire, ARecordingAfterAFailedFullBatchSendsTheBatchAndItselfAlone) {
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

class TrackerSends : public TrackerOverTheWire, public testing::WithParamInterface<SendCase> {};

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

struct BacklogCase {
    const char* name;
    std::vector<Reply> batchReplies;  // the batch requests' answers in turn; the last repeats
    std::vector<std::size_t> requestSizes;
};

void PrintTo(const BacklogCase& row, std::ostream* out) {
    *out << row.name;
}

class TrackerBacklog : public TrackerOverTheWire,
                       public testing::WithParamInterface<BacklogCase> {};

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

// A burst recorded faster than the store can take it (by four threads, while a delivery reads
// back what memory let go of) waits a moment for the writer once it is far enough ahead:
// memory holds about that much of it, not all of it, and every event arrives.
TEST_F(TrackerOverTheWire, ABurstFasterThanTheStoreHoldsOnlyABoundedPartOfItselfInMemory) {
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

TEST_F(TrackerOverTheWire, AFailedDeliveryKeepsEverythingStoredAndTheNextOneSendsItOnce) {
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
TEST_F(TrackerOverTheWire, ARefusedBatchIsSplitAndTheEventRefusedAloneIsKeptAside) {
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

TEST_F(TrackerOverTheWire, ARefusalOfEveryRequestKeepsEverythingQueued) {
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
TEST_F(TrackerOverTheWire, AFlushFromTheLogHandlerOnALibraryThreadDoesNotWaitForItself) {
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

// One bad string must not make the request (or the stored events) unreadable.
TEST_F(TrackerOverTheWire, InvalidUtf8IsRepairedAtRecordingSoTheEventStaysDeliverable) {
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

// Four application threads record while the timer, the threshold and background moves start
// deliveries. The service is down for the first half and up for the rest. Every event is
// delivered exactly once, and a later launch finds nothing left to send.
TEST_F(TrackerOverTheWire, ConcurrentRecordingAndDeliveryLosesAndDuplicatesNothing) {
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
