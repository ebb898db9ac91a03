/*
 * Posts JSON through NetworkClient over real sockets to a loopback HTTP service, then checks both
 * ends: the HttpResult the caller gets and the requests the service recorded. A test first scripts
 * replies for a path, then sends with postAndWait, or with startPost when the post must still be
 * running while the test does something else, and reads the record last. Tests that count requests
 * keep their cases apart by giving each its own path or by calling clearRequests first. Retry
 * timing is part of what is checked, so the RetryPolicy handed to a client decides how many
 * requests arrive and how long a test takes.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"
#include "platform/Text.hpp"
#include "support/LoopbackService.hpp"
#include "support/LoopbackSuite.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

namespace nimbrel {
namespace {

using test::answer;
using test::LoopbackService;
using test::postAndWait;
using test::quickRetries;
using test::RecordedRequest;
using test::Reply;
using test::startPost;

class NetworkClientTest : public test::LoopbackSuite {};

// Thread ids of this process, less the loopback service's own.
std::set<std::string> clientSideThreadIds() {
    std::set<std::string> ids;
    // Linux lists each thread of the process as a folder here, named by the thread id, with the
    // thread's name in its comm file. The ids are collected, not the names, because several
    // threads can share a name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // getline drops the newline that ends comm. The rfind with position 0 below can match only
        // at the start, so it is a prefix test: "loopback-x" is left out, "my-loopback" is
        // counted.
        std::getline(comm, name);
        // A thread that ends while it is listed has no readable name: it is gone, not ours.
        if (!name.empty() && name.rfind("loopback", 0) != 0) {
            ids.insert(task.path().filename().string());
        }
    }
    return ids;
}

TEST_F(NetworkClientTest, SendsTheEnvelopeExactlyAndReturnsTheBody) {
    service().script("/v1/open", {answer(200, R"({"matched":true})")});
    json::object body{{"fp", "abc"}, {"n", 42}, {"nested", json::object{{"k", json::array{1, 2}}}}};

    HttpResult result = postAndWait(client("key-123"), "/v1/open", body);

    ASSERT_TRUE(result) << result.error.message();
    EXPECT_EQ(result.body, R"({"matched":true})");
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/open");
    // The whole list is compared, so order, spelling and number all matter. A header that libcurl
    // adds by itself, such as Accept, would fail the test just as a missing one would.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Host", "127.0.0.1:" + std::to_string(service().port())},
        {"X-API-Key", "key-123"},
        {"Content-Type", "application/json"},
        {"User-Agent", "NimbrelSDK/1.0.6 iOS"},
        {"Content-Length", std::to_string(r.body.size())},
    };
    EXPECT_EQ(r.headers, expected);
    // Byte equality, not equality of parsed values: a change in key order or spacing on the way to
    // the wire fails here.
    EXPECT_EQ(r.body, json::serialize(body));
}

TEST_F(NetworkClientTest, OnlyStatusesFrom200To299Succeed) {
    struct Case {
        int status;
        bool succeeds;
    };
    // Both edges of the success range stand beside their outer neighbours: 199 and 200, 299 and
    // 300. 304 shows that a status which is no failure in HTTP terms still counts as one here.
    const Case cases[] = {{200, true},  {204, true},  {299, true},  {199, false},
                          {300, false}, {304, false}, {401, false}, {500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        // A path for each status lets requests(path) count this case alone. One scripted answer is
        // enough for a failing case, since the service repeats its last reply for the retries.
        const std::string path = "/status/" + std::to_string(c.status);
        // A 204 reply has no body in HTTP, so it is scripted empty and the result's body must be
        // empty too.
        service().script(path, {answer(c.status, c.status == 204 ? "" : R"({"s":1})")});

        HttpResult result = postAndWait(client(), path, {{"a", 1}});

        auto requests = service().requests(path);
        if (c.succeeds) {
            EXPECT_TRUE(result) << result.error.message();
            EXPECT_EQ(result.body, c.status == 204 ? "" : R"({"s":1})");
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_EQ(result.attempts, 1);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(result.attempts, 4);
        EXPECT_TRUE(result.body.empty());
        // HTTP treats 1xx statuses as interim, not final, so for 199 the test does not pin which
        // error results. It still has to fail after four attempts with an empty body.
        if (c.status >= 200) {
            EXPECT_EQ(result.error, NetworkError::serverError);
            EXPECT_EQ(result.error.message(), "서버 오류");
        }
        // 1 + 3 retries, every one the same bytes.
        ASSERT_EQ(requests.size(), 4u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.headers, requests[0].headers);
            EXPECT_EQ(r.body, requests[0].body);
        }
    }
}

TEST_F(NetworkClientTest, DefaultScheduleWaitsOneTwoAndFourSeconds) {
    service().script("/v1/resolve",
                     {answer(500), answer(500), answer(500), answer(200, R"({"fourth":true})")});

    // The default policy sleeps 1 + 2 + 4 = 7 seconds before the fourth attempt, so the wait for
    // the result is given ample room at 40 seconds.
    HttpResult result = postAndWait(client("key", RetryPolicy{}), "/v1/resolve", {}, 40s);

    ASSERT_TRUE(result) << result.error.message();
    EXPECT_EQ(result.body, R"({"fourth":true})");
    EXPECT_EQ(result.attempts, 4) << "the result says the service failed three";
    auto requests = service().requests("/v1/resolve");
    ASSERT_EQ(requests.size(), 4u);
    const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms};
    // Gaps are taken between arrivals at the service, so they include the time to answer and send
    // again. The slack is therefore uneven: the second gap may lie from 1950 to 3500 ms, which
    // rejects a repeated 1 second wait but tolerates a slow machine.
    for (std::size_t i = 0; i < 3; ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
            requests[i + 1].receivedAt - requests[i].receivedAt);
        SCOPED_TRACE("wait " + std::to_string(i + 1));
        EXPECT_GE(gap, waits[i] - 50ms);
        EXPECT_LE(gap, waits[i] + 1500ms);
    }
}

TEST_F(NetworkClientTest, TextThatIsNotAServiceURLFailsAtOnceWithoutTraffic) {
    // The rows break different parts of the joined text: a space in the host or path, a missing or
    // unsupported scheme, an empty host, and ports outside 1 to 65535. Two rows carry the live
    // service's own port, so a request sent by mistake would show up in its record.
    const std::pair<std::string, std::string> cases[] = {
        {"http://exa mple.com", "/v1/open"},
        {"not a url", "/v1/open"},
        {"", "/v1/open"},
        {service().url(), "/v1/o pen"},
        {"ftp://127.0.0.1:" + std::to_string(service().port()), "/v1/open"},
        {"http://:80", "/v1/open"},
        {"http://127.0.0.1:99999", "/v1/open"},
        {"http://127.0.0.1:0", "/v1/open"},
    };
    for (const auto& [base, path] : cases) {
        SCOPED_TRACE(base + path);
        // The product's schedule: a retry would wait a whole second.
        auto c = NetworkClient::create(base, "key", RetryPolicy{});
        auto began = std::chrono::steady_clock::now();

        HttpResult result = postAndWait(c, path);

        EXPECT_EQ(result.error, NetworkError::invalidURL);
        EXPECT_EQ(result.error.message(), "유효하지 않은 URL");
        // 900 ms is below the first wait of 1000 ms, so a single retry is enough to break the
        // limit.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
    }
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(NetworkClientTest, JoinsBaseAndPathByPlainConcatenation) {
    struct Case {
        std::string baseSuffix;
        std::string path;
        std::string target;
    };
    // One trailing slash of the base is dropped and nothing is inserted. Thus "/" and "/v1/open"
    // give one slash, "//" keeps one of its two and gives "//v1/open", and "/api" with "v1" runs
    // together as "/apiv1".
    const Case cases[] = {
        {"/", "/v1/open", "/v1/open"},
        {"//", "/v1/open", "//v1/open"},
        {"/api", "v1", "/apiv1"},
        {"", "/v1/open?x=1", "/v1/open?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseSuffix + " + " + c.path);
        service().clearRequests();
        auto client = NetworkClient::create(service().url() + c.baseSuffix, "k", quickRetries());

        HttpResult result = postAndWait(client, c.path);

        ASSERT_TRUE(result) << result.error.message();
        auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.target);
    }
    // The same rule seen without a request: of the two trailing slashes, only the last is removed.
    EXPECT_EQ(NetworkClient::create("http://h//", "k")->baseURL(), "http://h/");

    // A base that is a URL only once the path is joined to it is judged as joined.
    service().clearRequests();
    HttpResult joined = postAndWait(NetworkClient::create("http:", "k", quickRetries()),
                                    "//127.0.0.1:" + std::to_string(service().port()) + "/v1/x");
    ASSERT_TRUE(joined) << joined.error.message();
    ASSERT_EQ(service().requests().size(), 1u);
    EXPECT_EQ(service().requests()[0].path, "/v1/x");
}

TEST_F(NetworkClientTest, ApiKeyCannotAddOrSplitHeaders) {
    struct Case {
        std::string key;
        std::string sent;
    };
    // Carriage returns, line feeds and NUL bytes are removed while a tab stays. The third key
    // needs its explicit length of 5, because a string built from the bare literal would end at
    // the NUL, after "a".
    const Case cases[] = {
        {"", ""},
        {"abc\r\nX-Injected: 1", "abcX-Injected: 1"},
        {std::string("a\0b\nc", 5), "abc"},
        {"in\tside", "in\tside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        service().clearRequests();

        HttpResult result = postAndWait(client(c.key), "/v1/events");

        ASSERT_TRUE(result) << result.error.message();
        auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u);
        // This matters for the empty key: the header must still be sent, with an empty value.
        // libcurl drops a header written as a name and colon with nothing after it, so that case
        // needs its own handling.
        EXPECT_TRUE(requests[0].hasHeader("X-API-Key"));
        EXPECT_EQ(requests[0].header("X-API-Key"), c.sent);
        EXPECT_FALSE(requests[0].hasHeader("X-Injected"));
        // Five is the size of the normal envelope; a sixth header would mean that part of the key
        // had become a header of its own.
        EXPECT_EQ(requests[0].headers.size(), 5u);
    }
}

TEST_F(NetworkClientTest, InvalidUtf8IsSentAsValidJsonWithReplacementCharacters) {
    json::object body;
    // Three kinds of damage: a byte that never occurs in UTF-8, a three-byte character cut off
    // after two bytes, and, in a key, a lead byte followed by an ordinary letter. In the last, the
    // "k" after the bad byte must survive.
    body["name"] = "ab\xff";
    body["list"] = json::array{"x\xe2\x82", "ok"};
    body["bad\xc3key"] = true;

    HttpResult result = postAndWait(client(), "/v1/events", body);

    ASSERT_TRUE(result) << result.error.message();
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0].body;
    EXPECT_TRUE(text::isValidUtf8(sent)) << sent;
    json::object parsed = json::parse(sent).as_object();
    EXPECT_EQ(parsed.at("name").as_string(), "ab\xEF\xBF\xBD");
    EXPECT_EQ(parsed.at("list").as_array().at(1).as_string(), "ok");
    // Only the presence of a replacement character is required, since the two leftover bytes may
    // fairly become one replacement or two.
    EXPECT_NE(std::string_view(parsed.at("list").as_array().at(0).as_string()).find("\xEF\xBF\xBD"),
              std::string_view::npos);
    EXPECT_TRUE(parsed.contains("bad\xEF\xBF\xBDkey"));
}

TEST_F(NetworkClientTest, HundredsInFlightCostNoThreads) {
    auto c = client();
    ASSERT_TRUE(postAndWait(c, "/warm"));  // the network thread and libcurl are up
    // The baseline must be taken after the warm-up post; otherwise the threads that the first post
    // starts would be counted as growth.
    const std::size_t before = clientSideThreadIds().size();
    Reply slow = answer(200, R"({"ok":1})");
    slow.delay = 20ms;
    service().script("/v1/events", {slow});

    std::vector<std::future<HttpResult>> inFlight;
    for (int i = 0; i < 200; ++i) {
        inFlight.push_back(startPost(c, "/v1/events", {{"i", i}}));
    }
    std::size_t most = 0;
    bool done = test::waitUntil(
        [&] {
            // The peak is sampled on each poll, before the futures are checked, so threads are
            // counted while posts are still running. The 20 ms reply delay keeps many of them open
            // at once.
            most = std::max(most, clientSideThreadIds().size());
            return std::all_of(inFlight.begin(), inFlight.end(),
                               [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
        },
        60s);

    ASSERT_TRUE(done);
    for (auto& f : inFlight) {
        HttpResult r = f.get();
        EXPECT_TRUE(r) << r.error.message();
    }
    EXPECT_EQ(service().requests("/v1/events").size(), 200u);
    // At most, not exactly, the baseline: a thread that ends meanwhile is no failure, but one
    // extra thread at any sample is.
    EXPECT_LE(most, before);
}

TEST_F(NetworkClientTest, SequentialPostsReuseOneConnection) {
    auto c = client();
    const std::size_t before = service().connectionCount();
    for (int i = 0; i < 100; ++i) {
        // Each post ends before the next begins, so one connection can serve them all. A second
        // connection would mean the client had failed to keep the first one open.
        ASSERT_TRUE(postAndWait(c, "/v1/events", {{"i", i}}));
    }
    // The count is compared with the one taken before the first post, so connections that other
    // clients opened earlier do not matter.
    EXPECT_EQ(service().connectionCount() - before, 1u);
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 100u);
    EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
        return r.connection == requests[0].connection;
    }));
}

std::string threadName() {
    // Linux limits thread names to 16 bytes with the terminator, so the buffer has room. Zeroing
    // it makes the result an empty string if the call fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Where a task goes on after each of two posts in a row, and what they returned.
struct Resumed {
    std::vector<std::string> threads;
    std::vector<HttpResult> results;
};

// The client is taken by value so that the coroutine's frame owns a reference across each
// suspension; a reference parameter could outlive the caller's pointer.
Task<Resumed> twoPosts(std::shared_ptr<NetworkClient> c) {
    Resumed r;
    for (int i = 0; i < 2; ++i) {
        std::string body = json::serialize(json::object{{"i", i}});
        HttpResult result = co_await c->post("/v1/open", std::move(body));
        // The name is read right after co_await returns, before the next suspension can move the
        // task to another thread.
        r.threads.push_back(threadName());
        r.results.push_back(std::move(result));
    }
    co_return r;
}

// An awaited post resumes its task right on the network thread, where its next post is taken
// up; a post that fails at once (the client stopped) resumes it on the pool, not inside the
// call that submitted it.
TEST_F(NetworkClientTest, AnAwaitedPostResumesItsTaskWhereItSays) {
    struct Case {
        const char* name;
        bool stopped;
        const char* thread;
    };
    for (const Case& k :
         {Case{"answered", false, "nimbrel-net"}, Case{"client stopped", true, "nimbrel-pool"}}) {
        SCOPED_TRACE(k.name);
        auto c = client();
        if (k.stopped) {
            c->stop();
        }
        // The task starts on the pool, so in the answered case its first post is submitted from
        // there and its second from the network thread. Both must resume on the network thread,
        // which is why the same name is expected twice.
        auto future = asio::co_spawn(backgroundExecutor(), twoPosts(c), asio::use_future);
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        Resumed r = future.get();
        EXPECT_EQ(r.threads, (std::vector<std::string>{k.thread, k.thread}));
        for (const HttpResult& result : r.results) {
            if (k.stopped) {
                EXPECT_EQ(result.error, std::make_error_code(std::errc::operation_canceled));
            } else {
                EXPECT_TRUE(result) << result.error.message();
            }
        }
    }
}

TEST_F(NetworkClientTest, APostInFlightKeepsItsClientAlive) {
    Reply slow = answer(200, R"({"late":true})");
    // The delay holds the answer back so that the post is still in flight when the test gives up
    // its own reference.
    slow.delay = 200ms;
    service().script("/v1/open", {slow});
    auto c = client();
    auto future = startPost(c, "/v1/open");
    // The last reference now belongs to the post: the client is destroyed when the post ends,
    // on a pool thread, and must not wait for its own network thread from there.
    c.reset();

    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    HttpResult result = future.get();
    EXPECT_TRUE(result) << result.error.message();
    EXPECT_EQ(result.body, R"({"late":true})");
}

TEST_F(NetworkClientTest, RedirectsAreFollowedOnlyWithinTheSameOriginAndLimits) {
    // 307 keeps the method and the body, so the target must receive the same POST, key included.
    // The 302 further down tests the scheme limit instead.
    Reply to = answer(307);
    to.headers = {{"Location", "/redirect/target"}};
    service().script("/redirect/start", {to});
    service().script("/redirect/target", {answer(200, R"({"moved":true})")});
    Reply loop = answer(307);
    loop.headers = {{"Location", "/redirect/loop"}};
    service().script("/redirect/loop", {loop});
    Reply ftp = answer(302);
    ftp.headers = {{"Location", "ftp://127.0.0.1/file"}};
    service().script("/redirect/ftp", {ftp});
    // Another origin must never see the key or the body.
    LoopbackService elsewhere;
    Reply away = answer(307);
    away.headers = {{"Location", elsewhere.url() + "/steal"}};
    service().script("/redirect/away", {away});
    RetryPolicy once = quickRetries();
    // No waits means a single attempt. With retries, the loop would be walked again and the count
    // of 6 requests would no longer show the hop limit.
    once.waits.clear();

    HttpResult followed = postAndWait(client("k", once), "/redirect/start", {{"a", 1}});
    HttpResult looped = postAndWait(client("k", once), "/redirect/loop");
    HttpResult other = postAndWait(client("k", once), "/redirect/ftp");
    HttpResult leaked = postAndWait(client("secret", once), "/redirect/away", {{"fp", "x"}});

    ASSERT_TRUE(followed) << followed.error.message();
    EXPECT_EQ(followed.body, R"({"moved":true})");
    auto target = service().requests("/redirect/target");
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].method, "POST");
    EXPECT_EQ(target[0].body, R"({"a":1})");
    EXPECT_EQ(target[0].header("X-API-Key"), "k");
    EXPECT_EQ(looped.error, transportError(CURLE_TOO_MANY_REDIRECTS));
    EXPECT_EQ(service().requests("/redirect/loop").size(), 6u);  // the request and 5 hops
    // A redirect that is not followed leaves its own 3xx as the final status, which is outside 200
    // to 299 and so a service error, not a transport error.
    EXPECT_EQ(other.error, NetworkError::serverError);
    EXPECT_EQ(leaked.error, NetworkError::serverError);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the key went to another origin";
}

TEST(NetworkClientService, RecoversWhenTheServiceComesBack) {
    LoopbackService own;
    own.stop();
    RetryPolicy once = quickRetries();
    // With a single attempt the refused post is over before the service starts again, so the later
    // success belongs to the second post and not to a late retry of the first.
    once.waits.clear();
    auto client = NetworkClient::create(own.url(), "k", once);

    HttpResult refused = postAndWait(client, "/v1/open");
    // Starting again keeps the port, so the URL the client was created with is still right. The
    // same client is used on purpose: a refused connection must not leave it unusable.
    ASSERT_TRUE(own.start());
    HttpResult answered = postAndWait(client, "/v1/open");

    EXPECT_EQ(refused.error, transportError(CURLE_COULDNT_CONNECT));
    EXPECT_TRUE(answered) << answered.error.message();
    EXPECT_EQ(own.requests().size(), 1u);
}

// A request whose head libcurl would refuse on every attempt ("Out of memory" past 1 MiB) is
// refused before the first, in both forms of a post; one that fits is sent as it is.
TEST_F(NetworkClientTest, ARequestHeadOver64KiBFailsAtOnceAndOneThatFitsIsSent) {
    struct Case {
        std::size_t keyBytes;
        bool sent;
    };
    // At 64 KiB the key alone uses up the whole limit, so the URL and the other headers push the
    // head over it. 8 KiB leaves plenty of room.
    for (const Case& c : {Case{1024 * 1024, false}, Case{64 * 1024, false}, Case{8 * 1024, true}}) {
        SCOPED_TRACE(c.keyBytes);
        service().clearRequests();
        // The product's schedule: a retry would wait a whole second.
        auto client =
            NetworkClient::create(service().url(), std::string(c.keyBytes, 'k'), RetryPolicy{});
        auto began = std::chrono::steady_clock::now();
        HttpResult awaited = postAndWait(client, "/v1/open");
        std::promise<HttpResult> called;
        // The same request in the form that takes a callback, which must apply the size check as
        // well; get() blocks until the result is delivered.
        client->post("/v1/resolve", {}, [&](HttpResult r) { called.set_value(std::move(r)); });
        HttpResult callback = called.get_future().get();
        if (c.sent) {
            EXPECT_FALSE(awaited.error) << awaited.error.message();
            EXPECT_FALSE(callback.error) << callback.error.message();
            ASSERT_EQ(service().requests().size(), 2u);
            EXPECT_EQ(service().requests()[0].header("X-API-Key"), std::string(c.keyBytes, 'k'));
            continue;
        }
        EXPECT_EQ(awaited.error, ResponseError::requestTooLarge);
        EXPECT_EQ(callback.error, ResponseError::requestTooLarge);
        EXPECT_EQ(awaited.error.message(), "요청이 너무 큽니다 (URL과 헤더 64 KiB 초과)");
        // The limit covers both posts together, and even one retry in either would take at least
        // 1000 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms) << "no retry waited";
        EXPECT_TRUE(service().requests().empty());
    }
}

}  // namespace
}  // namespace nimbrel
