#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "EventTestSupport.hpp"
#include "events/EventTracker.hpp"
#include "events/Storage.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kSingle = "/v1/events";
constexpr const char* kBatch = "/v1/events/batch";

// Long enough that the test thread can act while a send is open, even under a sanitizer.
constexpr auto kHeldOpen = 1500ms;

Reply answer(int status, std::chrono::milliseconds delay = 0ms) {
    Reply reply;
    reply.status = status;
    reply.delay = delay;
    return reply;
}

int errorLines(const std::string& out) {
    int n = 0;
    for (std::size_t p = 0; (p = out.find("[Nimbrel] ERROR: ", p)) != std::string::npos; ++p) {
        ++n;
    }
    return n;
}

// A tracker over a real store file, a real HTTP client on a loopback service and this
// thread's run loop as the main thread. The client retries quickly.
class Tracker : public testing::Test {
  protected:
    std::shared_ptr<EventTracker> makeTracker() {
        return EventTracker::create(client, storage, MainThread(loop.dispatcher()), notifications);
    }

    static RetryPolicy quickRetries() {
        RetryPolicy policy;
        policy.waits = {2ms, 2ms, 2ms};
        policy.attemptTimeout = 10s;
        policy.connectTimeout = 2s;
        return policy;
    }

    static std::future<void> startFlush(const std::shared_ptr<EventTracker>& tracker) {
        return boost::asio::co_spawn(backgroundExecutor(), tracker->flush(),
                                     boost::asio::use_future);
    }

    static void finish(std::future<void>& flush) {
        ASSERT_EQ(flush.wait_for(20s), std::future_status::ready) << "the flush never ended";
        flush.get();
    }

    // No flush task holds the tracker any more (the tasks keep it alive while they run).
    static bool idle(const std::shared_ptr<EventTracker>& tracker) {
        return waitUntil([&] { return tracker.use_count() == 1; }, 20s);
    }

    std::vector<EventPayload> stored() const { return storage->loadPendingEvents(); }
    bool storedKeyPresent() const {
        return storage->store().blob(Storage::kPendingEventsKey).has_value();
    }

    // The events of every request to the service, in arrival order, by name.
    std::vector<std::string> deliveredNames(const std::vector<RecordedRequest>& requests) const {
        std::vector<std::string> names;
        for (const auto& r : requests) {
            json::value body = json::parse(r.body);
            if (r.path == kSingle) {
                names.emplace_back(body.at("event_name").as_string());
            } else {
                for (const auto& item : body.at("events").as_array()) {
                    names.emplace_back(item.at("event_name").as_string());
                }
            }
        }
        return names;
    }

    static std::vector<std::string> names(const std::string& prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) {
            out.push_back(prefix + std::to_string(i));
        }
        return out;
    }

    TempDir dir;
    LoopbackService service;
    RunLoop loop;
    std::shared_ptr<NotificationCenter> notifications = std::make_shared<NotificationCenter>();
    std::shared_ptr<Storage> storage =
        std::make_shared<Storage>(KeyValueStore::open(dir.file("store.sqlite")));
    std::shared_ptr<NetworkClient> client =
        NetworkClient::create(service.url(), "key", quickRetries());
};

TEST_F(Tracker, StartsWithTheStoredListKeepsItAndSendsNothingUntilAFlush) {
    storage->savePendingEvents(threeEvents());
    auto tracker = makeTracker();
    EXPECT_TRUE(sameEvents(tracker->queuedEvents(), threeEvents()));
    EXPECT_TRUE(sameEvents(stored(), threeEvents()));

    auto flush = startFlush(tracker);
    finish(flush);
    EXPECT_EQ(service.requests().size(), 1u) << "construction itself sent nothing";
    EXPECT_EQ(deliveredNames(service.requests()),
              (std::vector<std::string>{"app.install", "purchase", ""}));
    EXPECT_FALSE(storedKeyPresent()) << "a delivered list is removed";
}

TEST_F(Tracker, TheHundredthRecordingStartsAFlushAndThe99thDoesNot) {
    auto tracker = makeTracker();
    for (int i = 0; i < 99; ++i) {
        tracker->track("e" + std::to_string(i), std::nullopt, std::nullopt);
    }
    EXPECT_TRUE(idle(tracker)) << "no flush task was started";
    EXPECT_FALSE(service.waitForRequests(1, 200ms));
    EXPECT_EQ(tracker->queuedEvents().size(), 99u);

    tracker->track("e99", std::nullopt, std::nullopt);
    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    ASSERT_TRUE(idle(tracker));
    EXPECT_EQ(deliveredNames(service.requests()), names("e", 0, 100));
    EXPECT_TRUE(tracker->queuedEvents().empty());
}

struct SendCase {
    const char* what;
    std::vector<EventPayload> events;
    const char* path;
    const char* body;
};

class TrackerSends : public Tracker, public testing::WithParamInterface<SendCase> {};

TEST_P(TrackerSends, OneEventAloneTwoOrMoreAsABatch) {
    storage->savePendingEvents(GetParam().events);  // recorded by an earlier run
    auto tracker = makeTracker();
    auto flush = startFlush(tracker);
    finish(flush);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, GetParam().path);
    EXPECT_EQ(json::parse(requests[0].body), json::parse(GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerSends,
    testing::Values(SendCase{"OneEventWithData",
                             {{std::nullopt, "buy", StringMap{{"sku", "A1"}}, 1.0}},
                             kSingle,
                             R"({"event_name":"buy","link_id":0,"event_data":{"sku":"A1"}})"},
                    SendCase{"OneEventWithoutData",
                             {{42, "app.open", std::nullopt, 1.0}},
                             kSingle,
                             R"({"event_name":"app.open","link_id":42})"},
                    SendCase{"TwoEventsInOrderWithoutData",
                             {{std::nullopt, "buy", StringMap{{"sku", "A1"}}, 1.0},
                              {7, "app.open", std::nullopt, 2.0}},
                             kBatch,
                             R"({"events":[{"link_id":0,"event_name":"buy"},
                               {"link_id":7,"event_name":"app.open"}]})"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(Tracker, AnEmptyFlushTickOrBackgroundMoveSendsNothing) {
    auto tracker = makeTracker();
    auto flush = startFlush(tracker);
    finish(flush);
    EXPECT_FALSE(storedKeyPresent()) << "an empty flush does not touch the store";

    tracker->startBatchTimer(0.01);
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_EQ(storage->store().blob(Storage::kPendingEventsKey), "[]")
        << "the background move stores the (empty) queue";
    loop.runUntil([] { return false; }, 200ms);  // about twenty ticks
    EXPECT_TRUE(idle(tracker));
    EXPECT_TRUE(service.requests().empty());
}

// [A, B] are taken by a send that the service holds open; C is recorded meanwhile.
TEST_F(Tracker, AFailedSendPutsItsBatchInFrontOfWhatWasRecordedMeanwhile) {
    service.script(kBatch, {answer(500, kHeldOpen), answer(500)});
    auto tracker = makeTracker();
    tracker->track("A", std::nullopt, std::nullopt);
    tracker->track("B", std::nullopt, StringMap{{"k", "v"}});

    testing::internal::CaptureStdout();
    auto flush = startFlush(tracker);
    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    tracker->track("C", std::nullopt, std::nullopt);
    ASSERT_EQ(flush.wait_for(0s), std::future_status::timeout) << "C came too late to test";
    finish(flush);
    std::string out = testing::internal::GetCapturedStdout();

    auto queue = tracker->queuedEvents();
    EXPECT_EQ(namesOf(queue), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(sameEvents(stored(), queue)) << "the whole queue is stored";
    EXPECT_EQ(errorLines(out), 1) << out;
    EXPECT_NE(out.find("[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류\n"), std::string::npos) << out;
}

TEST_F(Tracker, ASuccessfulSendLeavesWhatWasRecordedMeanwhileStored) {
    service.script(kBatch, {answer(200, kHeldOpen)});
    storage->savePendingEvents(
        {{std::nullopt, "A", std::nullopt, 1.0}, {std::nullopt, "B", std::nullopt, 2.0}});
    auto tracker = makeTracker();

    auto flush = startFlush(tracker);
    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    tracker->track("C", std::nullopt, std::nullopt);
    ASSERT_EQ(flush.wait_for(0s), std::future_status::timeout) << "C came too late to test";
    finish(flush);

    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"C"}));
    EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"C"}))
        << "the store must hold every event that is not delivered";
}

// While [A, B] are being sent (held open by the service, then delivered), C is stored by a
// second path. A,B's success must not remove C from the store: "clear the stored list on
// success" would, and a process ending then would lose C.
enum class SecondPath { backgroundMove, concurrentFailedFlush };

class TrackerInterleaving : public Tracker, public testing::WithParamInterface<SecondPath> {};

TEST_P(TrackerInterleaving, ADeliveredBatchDoesNotUnstoreALaterEvent) {
    service.script(kBatch, {answer(200, kHeldOpen)});
    service.script(kSingle, {answer(503)});  // C cannot be delivered
    auto tracker = makeTracker();
    tracker->track("A", std::nullopt, std::nullopt);
    tracker->track("B", std::nullopt, std::nullopt);

    auto first = startFlush(tracker);
    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    tracker->track("C", std::nullopt, std::nullopt);

    testing::internal::CaptureStdout();
    if (GetParam() == SecondPath::backgroundMove) {
        tracker->startBatchTimer(3600);  // registers for the notification
        notifications->post(UIApplicationDidEnterBackgroundNotification);
        // The save of the background move: everything not delivered, in flight or queued.
        EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"A", "B", "C"}));
        ASSERT_TRUE(service.waitForRequests(4, 10s, kSingle)) << "C's flush with its retries";
    } else {
        auto second = startFlush(tracker);
        finish(second);
    }
    ASSERT_TRUE(waitUntil([&] { return namesOf(tracker->queuedEvents()).size() == 1; }));
    ASSERT_EQ(first.wait_for(0s), std::future_status::timeout) << "A,B ended too early to test";
    finish(first);
    ASSERT_TRUE(idle(tracker));
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(namesOf(tracker->queuedEvents()), (std::vector<std::string>{"C"}));
    EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"C"}));
    EXPECT_EQ(errorLines(out), 1) << out;

    // And C goes out with the next flush, once.
    service.script(kSingle, {Reply{}});
    auto last = startFlush(tracker);
    finish(last);
    EXPECT_FALSE(storedKeyPresent());
    auto singles = service.requests(kSingle);
    EXPECT_EQ(json::parse(singles.back().body).at("event_name"), "C");
}

INSTANTIATE_TEST_SUITE_P(Paths, TrackerInterleaving,
                         testing::Values(SecondPath::backgroundMove,
                                         SecondPath::concurrentFailedFlush),
                         [](const auto& p) {
                             return p.param == SecondPath::backgroundMove
                                        ? std::string("BackgroundMove")
                                        : std::string("ConcurrentFailedFlush");
                         });

TEST_F(Tracker, ABackgroundMoveStoresTheQueueEvenWhenItsFlushSucceeds) {
    service.script(kBatch, {answer(200, 300ms)});
    auto tracker = makeTracker();
    tracker->startBatchTimer(3600);
    tracker->track("A", std::nullopt, std::nullopt);
    tracker->track("B", std::nullopt, std::nullopt);

    notifications->post(UIApplicationDidEnterBackgroundNotification);
    // Whether or not the flush already took the queue, both events are stored now.
    EXPECT_EQ(namesOf(stored()), (std::vector<std::string>{"A", "B"}));

    ASSERT_TRUE(service.waitForRequests(1, 10s, kBatch));
    ASSERT_TRUE(idle(tracker));
    EXPECT_FALSE(storedKeyPresent()) << "the success removes the stored list";
    EXPECT_EQ(deliveredNames(service.requests()), (std::vector<std::string>{"A", "B"}));
}

// The service is gone: every recording at or above 100 queued starts one more flush (each
// ends by storing the grown queue), and nothing is dropped. Then it is back.
TEST_F(Tracker, WhileTheServiceIsDownNothingIsLostAndLaterEverythingArrivesOnce) {
    service.stop();
    auto tracker = makeTracker();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) {
        tracker->track("e" + std::to_string(i), std::nullopt, std::nullopt);
    }
    ASSERT_TRUE(idle(tracker));
    ASSERT_EQ(stored().size(), 100u);
    for (int i = 100; i < 105; ++i) {
        tracker->track("e" + std::to_string(i), std::nullopt, std::nullopt);
        ASSERT_TRUE(idle(tracker));
        // Recording never writes the store: only this recording's failed flush can have.
        ASSERT_EQ(stored().size(), static_cast<std::size_t>(i + 1));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorLines(out), 6) << out;
    EXPECT_EQ(namesOf(tracker->queuedEvents()), names("e", 0, 105));
    EXPECT_EQ(namesOf(stored()), names("e", 0, 105));

    ASSERT_TRUE(service.start());
    tracker->startBatchTimer(0.02);
    ASSERT_TRUE(loop.runUntil([&] { return !service.requests().empty(); }, 10s));
    ASSERT_TRUE(loop.runUntil([&] { return tracker.use_count() == 1; }, 10s));
    EXPECT_EQ(deliveredNames(service.requests()), names("e", 0, 105));
    EXPECT_TRUE(tracker->queuedEvents().empty());
    EXPECT_FALSE(storedKeyPresent());
}

TEST_F(Tracker, TheTimerTicksUntilTheTrackerIsDestroyedAndNeverAfter) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.02);
    tracker->track("before", std::nullopt, std::nullopt);
    ASSERT_TRUE(loop.runUntil([&] { return !service.requests().empty(); }, 10s))
        << "the timer flushes";
    ASSERT_TRUE(loop.runUntil([&] { return tracker.use_count() == 1; }, 10s));

    tracker->track("after", std::nullopt, std::nullopt);
    std::weak_ptr<EventTracker> weak = tracker;
    tracker.reset();
    ASSERT_TRUE(weak.expired());
    notifications->post(UIApplicationDidEnterBackgroundNotification);
    loop.runUntil([] { return false; }, 200ms);  // about ten intervals
    EXPECT_EQ(deliveredNames(service.requests()), (std::vector<std::string>{"before"}));
    EXPECT_FALSE(storedKeyPresent()) << "release sends and saves nothing";
}

TEST_F(Tracker, ARepeatedTimerStartReplacesTheEarlierTimer) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.02);
    tracker->startBatchTimer(3600);
    tracker->track("e", std::nullopt, std::nullopt);
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(service.requests().empty()) << "the 20 ms timer is gone";
}

class TrackerBadInterval : public Tracker, public testing::WithParamInterface<double> {};

TEST_P(TrackerBadInterval, MakesNoTimer) {
    auto tracker = makeTracker();
    tracker->startBatchTimer(GetParam());
    tracker->track("e", std::nullopt, std::nullopt);
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(tracker->queuedEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, TrackerBadInterval,
                         testing::Values(0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::infinity()),
                         nimbrel::test::CaseIndexName{});

// One bad string must not make the batch (or the stored list) unreadable.
TEST_F(Tracker, InvalidUtf8IsRepairedAtRecordingSoTheEventStaysDeliverable) {
    service.script(kSingle, {answer(500), answer(500), answer(500), answer(500), Reply{}});
    auto tracker = makeTracker();
    tracker->track("bad\xff", std::nullopt, StringMap{{"k\xfe", "v\xc3"}});

    testing::internal::CaptureStdout();
    auto failed = startFlush(tracker);
    finish(failed);
    testing::internal::GetCapturedStdout();
    auto reloaded = stored();
    ASSERT_EQ(reloaded.size(), 1u) << "the stored list reads back";
    EXPECT_EQ(reloaded[0].eventName, "bad\xef\xbf\xbd");

    auto delivered = startFlush(tracker);
    finish(delivered);
    auto requests = service.requests(kSingle);
    ASSERT_EQ(requests.size(), 5u);
    json::value body = json::parse(requests.back().body);  // throws on invalid UTF-8
    EXPECT_EQ(body.at("event_name"), "bad\xef\xbf\xbd");
    EXPECT_EQ(body.at("event_data"), json::parse("{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}"));
    EXPECT_FALSE(storedKeyPresent());
}

// Four application threads record while the timer, the threshold and background moves flush.
// The service is down for the first half (every send fails and puts its batch back) and up
// for the rest. Every event is delivered exactly once.
TEST_F(Tracker, ConcurrentRecordingAndFlushingLosesAndDuplicatesNothing) {
    service.stop();  // refused connections: a failed send never reaches the service
    auto tracker = makeTracker();
    tracker->startBatchTimer(0.005);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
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
    ASSERT_TRUE(loop.runUntil(
        [&] { return tracker->queuedEvents().empty() && tracker.use_count() == 1; }, 60s));
    testing::internal::GetCapturedStdout();

    auto received = deliveredNames(service.requests());
    std::multiset<std::string> delivered(received.begin(), received.end());
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (auto& n : names("t" + std::to_string(t) + "-", 0, kEach)) {
            expected.insert(n);
        }
    }
    EXPECT_TRUE(delivered == expected) << delivered.size() << " delivered of " << expected.size();
    EXPECT_FALSE(storedKeyPresent());
}

}  // namespace
}  // namespace nimbrel::test
