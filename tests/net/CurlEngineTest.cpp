// The engine under the client: how many times a post reaches the service however its
// connections die, the limits of an attempt and of a request, stop(), and where results go.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "net/NetworkClient.hpp"
#include "support/LoopbackService.hpp"
#include "support/LoopbackSuite.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel {
namespace {

using test::action;
using test::answer;
using test::postAndWait;
using test::quickRetries;
using test::Reply;
using test::startPost;
using Clock = std::chrono::steady_clock;
using Action = Reply::Action;

std::chrono::milliseconds since(Clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// What one post meets at the service, attempt by attempt, and what it must come to.
struct ArrivalCase {
    const char* name;
    std::vector<Reply> replies;  // one per attempt; the last repeats
    bool warm;                   // the first attempt goes out on a kept-alive connection
    std::size_t arrivals;        // requests that reached the service
    int curlCode;                // the transport error expected, 0 for none
    bool serverError;            // NetworkError::serverError expected
    bool succeeds;
};

std::ostream& operator<<(std::ostream& out, const ArrivalCase& c) {
    return out << c.name;
}

const Reply kClose = action(Action::closeConnection);
const Reply kReset = action(Action::resetMidAnswer, std::string(64, 'r'));
// How libcurl names an answer cut short by a reset. Under Wine the reset reaches the client as
// an orderly end of the connection, so it reads as a partial answer there.
#ifdef _WIN32
constexpr int kResetCode = CURLE_PARTIAL_FILE;
#else
constexpr int kResetCode = CURLE_RECV_ERROR;
#endif
const Reply k503 = answer(503);
const Reply k200 = answer(200, R"({"ok":true})");
Reply stall() {
    return action(Action::stallBeforeReply);
}

const ArrivalCase kArrivalCases[] = {
    {"closed unanswered, fresh connections", {kClose}, false, 4, CURLE_GOT_NOTHING, false, false},
    {"closed unanswered, reused connection", {kClose}, true, 4, CURLE_GOT_NOTHING, false, false},
    {"closed thrice then 503", {kClose, kClose, kClose, k503}, true, 4, 0, true, false},
    {"503 thrice then closed",
     {k503, k503, k503, kClose},
     true,
     4,
     CURLE_GOT_NOTHING,
     false,
     false},
    {"closed then answered", {kClose, k200}, true, 2, 0, false, true},
    {"reset mid-answer", {kReset}, true, 4, kResetCode, false, false},
    {"reset mid-answer then answered", {kReset, kReset, k200}, false, 3, 0, false, true},
    {"stalled", {stall()}, true, 4, CURLE_OPERATION_TIMEDOUT, false, false},
    {"stalled then answered", {stall(), k200}, true, 2, 0, false, true},
    {"every way of failing, then answered", {k503, kClose, kReset, k200}, true, 4, 0, false, true},
    {"every way of failing",
     {kClose, stall(), kReset, kClose},
     true,
     4,
     CURLE_GOT_NOTHING,
     false,
     false},
};

class ArrivalCount : public test::LoopbackSuite,
                     public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(ArrivalCount, OneTransmissionPerAttempt) {
    const ArrivalCase& c = GetParam();
    RetryPolicy policy = quickRetries();
    policy.idleTimeout = 300ms;
    auto client = this->client("k", policy);
    if (c.warm) {
        ASSERT_TRUE(postAndWait(client, "/warm"));
    }
    service().script("/v1/events", c.replies);

    HttpResult result = postAndWait(client, "/v1/events", {{"batch", 1}});

    // Anything libcurl sent by itself would arrive within these few milliseconds.
    ASSERT_FALSE(service().waitForRequests(c.arrivals + 1, 200ms, "/v1/events"));
    EXPECT_EQ(service().requests("/v1/events").size(), c.arrivals);
    EXPECT_EQ(static_cast<bool>(result), c.succeeds) << result.error.message();
    if (c.succeeds) {
        EXPECT_EQ(result.body, R"({"ok":true})");
        EXPECT_EQ(result.status, 200);
    } else if (c.serverError) {
        EXPECT_EQ(result.error, NetworkError::serverError);
        EXPECT_EQ(result.status, 503);
    } else {
        EXPECT_EQ(result.error, transportError(c.curlCode)) << result.error.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ArrivalCount, ::testing::ValuesIn(kArrivalCases), test::RowName());

TEST(ArrivalCountRefused, NothingArrivesWhileTheServiceIsAway) {
    test::RefusingPort away;
    const RetryPolicy policy = quickRetries();
    auto began = Clock::now();

    HttpResult result = postAndWait(NetworkClient::create(away.url(), "k", policy), "/v1");

    EXPECT_EQ(result.error, transportError(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(since(began), test::totalWait(policy));  // the three waits: every attempt was made
}

class Limits : public test::LoopbackSuite {};

// A body libcurl does not send along with the request's head: it arrives whole and once.
TEST_F(Limits, ALargeBodyArrivesWholeAndOnce) {
    const std::string big(300 * 1024, 'b');
    RetryPolicy policy = quickRetries();
    policy.idleTimeout = 500ms;

    HttpResult result = postAndWait(client("k", policy), "/v1/events/batch", {{"data", big}});

    ASSERT_TRUE(result) << result.error.message();
    auto requests = service().requests("/v1/events/batch");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, boost::json::serialize(boost::json::object{{"data", big}}));
}

// The idle limit, shortened: nothing at all, or half an answer and then nothing.
TEST_F(Limits, AnIdleAttemptIsGivenUpOnAtItsIdleLimit) {
    Reply halfBody = action(Action::stallMidBody, std::string(64, 'x'));
    const std::pair<const char*, Reply> cases[] = {
        {"before the answer", stall()},
        {"mid-body", halfBody},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        service().script("/stall", {reply});
        RetryPolicy policy = quickRetries();
        policy.waits.clear();
        policy.idleTimeout = 600ms;
        auto began = Clock::now();

        HttpResult result = postAndWait(client("k", policy), "/stall");

        const auto took = since(began);
        EXPECT_EQ(result.error, transportError(CURLE_OPERATION_TIMEDOUT));
        EXPECT_NE(result.detail.find("600 ms"), std::string::npos) << result.description();
        EXPECT_GE(took, 600ms);
        EXPECT_LT(took, 1600ms);
    }
}

// The product's own idle limit, in real time: 10 s of silence, given up within 10 to 11 s.
TEST_F(Limits, TheProductsIdleLimitIsTenSeconds) {
    service().script("/stall", {stall()});
    RetryPolicy policy;  // the product's limits
    policy.waits.clear();
    auto began = Clock::now();

    HttpResult result = postAndWait(client("k", policy), "/stall", {}, 20s);

    const auto took = since(began);
    EXPECT_EQ(result.error, transportError(CURLE_OPERATION_TIMEDOUT));
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 11s);
}

// Bytes keep flowing, so only the attempt's limit and the request's limit can end it.
TEST_F(Limits, AnAttemptAndARequestEndAtTheirLimits) {
    Reply trickle = action(Action::trickle, std::string(1000, 't'));
    trickle.delay = 50ms;
    service().script("/slow", {trickle});
    RetryPolicy policy = quickRetries();
    policy.idleTimeout = 400ms;
    policy.attemptTimeout = 1200ms;
    policy.waits = {100ms, 100ms, 100ms};
    policy.requestTimeout = 2000ms;
    auto began = Clock::now();

    HttpResult result = postAndWait(client("k", policy), "/slow");

    // 1.2 s, a wait of 0.1 s, then the second attempt is cut at the request's 2 s.
    const auto took = since(began);
    EXPECT_EQ(result.error, transportError(CURLE_OPERATION_TIMEDOUT));
    EXPECT_GE(took, 1950ms);
    EXPECT_LT(took, 2600ms);
    EXPECT_EQ(service().requests("/slow").size(), 2u);
}

TEST_F(Limits, NoRetryStartsPastTheRequestLimit) {
    service().script("/busy", {answer(503)});
    RetryPolicy policy = quickRetries();
    policy.waits = {100ms, 800ms, 800ms};
    policy.requestTimeout = 500ms;
    auto began = Clock::now();

    HttpResult result = postAndWait(client("k", policy), "/busy");

    // The second wait would end past the limit: the post fails with the second answer's error.
    EXPECT_EQ(result.error, NetworkError::serverError);
    EXPECT_LT(since(began), 700ms);
    EXPECT_EQ(service().requests("/busy").size(), 2u);
}

class Stopping : public test::LoopbackSuite {};

TEST_F(Stopping, StopFailsEveryPostAtOnceAndSendsNothingMore) {
    service().script("/stalled", {stall()});
    service().script("/retrying", {answer(503)});
    RetryPolicy policy = quickRetries();
    policy.waits = {30s, 30s, 30s};
    auto client = this->client("k", policy);
    auto stalled = startPost(client, "/stalled");
    auto retrying = startPost(client, "/retrying");
    ASSERT_TRUE(service().waitForRequests(1, 5s, "/stalled"));
    ASSERT_TRUE(service().waitForRequests(1, 5s, "/retrying"));

    client->stop();
    client->stop();  // idempotent
    auto later = startPost(client, "/later");

    for (auto* future : {&stalled, &retrying, &later}) {
        ASSERT_EQ(future->wait_for(2s), std::future_status::ready);
        EXPECT_EQ(future->get().error, std::errc::operation_canceled);
    }
    EXPECT_TRUE(service().requests("/later").empty());
    EXPECT_EQ(service().requests("/retrying").size(), 1u);
}

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST_F(Stopping, CallbacksRunWhereTheAnswerIsRead) {
    service().script("/v1/resolve", {answer(200, R"({"matched":true})")});
    auto client = this->client();
    std::promise<std::pair<std::string, HttpResult>> answered;

    client->post("/v1/resolve", {{"short_code", "abc"}}, [&](HttpResult result) {
        answered.set_value({currentThreadName(), std::move(result)});
    });

    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [thread, result] = future.get();
    EXPECT_EQ(thread, "nimbrel-net");
    EXPECT_TRUE(result) << result.error.message();
    EXPECT_EQ(result.body, R"({"matched":true})");

    // An invalid URL and a stopped client answer at once, on the calling thread.
    std::string invalidOn, stoppedOn;
    HttpResult invalid, stopped;
    NetworkClient::create("not a url", "k")->post("/x", {}, [&](HttpResult r) {
        invalidOn = currentThreadName();
        invalid = std::move(r);
    });
    client->stop();
    client->post("/v1/resolve", {}, [&](HttpResult r) {
        stoppedOn = currentThreadName();
        stopped = std::move(r);
    });
    EXPECT_EQ(invalid.error, NetworkError::invalidURL);
    EXPECT_EQ(invalidOn, currentThreadName());
    EXPECT_EQ(stopped.error, std::errc::operation_canceled);
    EXPECT_EQ(stoppedOn, currentThreadName());
}

// The last owner of a client may go away inside a callback on the network thread.
TEST_F(Stopping, AClientReleasedInItsOwnCallbackEndsCleanly) {
    std::promise<void> done;
    {
        auto client = this->client();
        auto* raw = client.get();
        raw->post("/v1/open", {}, [&done, client = std::move(client)](HttpResult) mutable {
            client.reset();
            done.set_value();
        });
    }
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace nimbrel
