#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "SdkFixture.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbrel::test {
namespace {

constexpr const char* kMatched =
    R"({"matched":true,"deeplink_path":"/products/42","deeplink_data":{"ref":"mail","n":7}})";

class IncomingLinks : public SdkFixture {
  protected:
    void SetUp() override { service.script("/v1/resolve", {answer(200, kMatched)}); }
};

TEST_F(IncomingLinks, CallbackRunsOnTheMainThreadThenUniversalLinkRecordsItsEvent) {
    auto sdk = makeSdk();
    sdk->configure("key");
    std::vector<DeepLinkData> received;
    std::thread::id callbackThread;
    std::size_t queuedDuringCallback = 0;
    sdk->onDeepLink([&](const DeepLinkData& link) {
        callbackThread = std::this_thread::get_id();
        queuedDuringCallback = sdk->eventTracker()->queuedEvents().size();
        received.push_back(link);
    });
    ASSERT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Ab3?x=1"}));
    ASSERT_TRUE(pump([&] { return received.size() == 1; }));
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    EXPECT_EQ(received[0].path(), "/products/42");
    EXPECT_EQ(received[0].params(), (StringMap{{"ref", "mail"}, {"n", "7"}}));
    EXPECT_EQ(received[0].shortCode(), "Ab3");
    EXPECT_EQ(bodyOf(service.requests("/v1/resolve").at(0)),
              boost::json::parse(R"({"short_code":"Ab3"})"));

    // "app.deeplink" follows the callback's return, with the code taken from the URL.
    auto tracker = sdk->eventTracker();
    ASSERT_TRUE(pump([&] { return tracker->queuedEvents().size() == 2; }));
    EXPECT_EQ(queuedDuringCallback, 1u);  // only app.install so far
    auto events = tracker->queuedEvents();
    EXPECT_EQ(events[1].eventName, "app.deeplink");
    EXPECT_EQ(events[1].eventData, (StringMap{{"short_code", "Ab3"}}));
    EXPECT_FALSE(events[1].linkId);
}

TEST_F(IncomingLinks, HandleUrlCallsBackButRecordsNoEvent) {
    auto sdk = makeSdk();
    sdk->configure("key");
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    ASSERT_TRUE(sdk->handleURL("myapp://open/c/Ab3"));
    ASSERT_TRUE(pump([&] { return calls == 1; }));
    // A universal link's event is recorded in the step that ran its callback, after it; this
    // one must have recorded none once the steps queued so far have run.
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              std::vector<std::string>{"app.install"});
}

TEST_F(IncomingLinks, UniversalLinkWithoutCallbackStillRecordsItsEvent) {
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Zz9"}));
    auto tracker = sdk->eventTracker();
    ASSERT_TRUE(pump([&] { return tracker->queuedEvents().size() == 2; }));
    EXPECT_EQ(tracker->queuedEvents()[1].eventData, (StringMap{{"short_code", "Zz9"}}));
}

TEST_F(IncomingLinks, ActivitiesThatAreNotWebLinksAreRefusedSilently) {
    auto sdk = makeSdk();
    EXPECT_FALSE(sdk->handleUniversalLink({"NSUserActivityTypeOther", "https://l.example/c/A"}));
    EXPECT_FALSE(sdk->handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), {}}));
    EXPECT_FALSE(sdk->handleURL("https://l.example/x/A?fp=zzz"));
    EXPECT_FALSE(sdk->handleURL("not a url at all"));
    EXPECT_FALSE(sdk->handleURL(std::string("\0\xff\xfe/c/", 6)));
    EXPECT_FALSE(sdk->handleURL(std::string(1 << 20, '[')));
    EXPECT_EQ(lines.lines(), std::vector<std::string>{});
    EXPECT_FALSE(sdk->storage()->loadFp()) << "an fp without a short code was captured";
}

// A cold start: the opening link arrives before configure(). Its fp is kept for the match, and
// the link itself (the latest one) is held and resolved once configure() has run.
TEST_F(IncomingLinks, BeforeConfigureTheFpIsCapturedAndTheLatestLinkIsHeldUntilConfigure) {
    auto sdk = makeSdk();
    std::vector<DeepLinkData> received;
    sdk->onDeepLink([&](const DeepLinkData& link) { received.push_back(link); });
    EXPECT_TRUE(sdk->handleURL("myapp://open/c/Old"));
    lines.clear();
    EXPECT_TRUE(sdk->handleURL("myapp://open/c/Ab3?fp=abcdefghijklmnopqrst"));
    // In a row (a line of an earlier test's task may come before them: the destination is the
    // process's).
    const std::vector<std::string> held = {
        "[Nimbrel] fp 파라미터 저장: abcdefghijklmnop...",
        "[Nimbrel] URL 수신: Ab3",
        "[Nimbrel] 초기화 후에 링크를 처리합니다",
    };
    const auto written = lines.lines();
    EXPECT_NE(std::search(written.begin(), written.end(), held.begin(), held.end()), written.end())
        << joined(written);
    EXPECT_EQ(sdk->storage()->loadFp(), "abcdefghijklmnopqrst");
    EXPECT_TRUE(service.requests().empty());

    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return received.size() == 1; }));
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/resolve"));
    EXPECT_TRUE(noRequestWithin(300ms, "/v1/resolve")) << "the older link was resolved too";
    EXPECT_EQ(bodyOf(service.requests("/v1/resolve").at(0)),
              boost::json::parse(R"({"short_code":"Ab3"})"));
    EXPECT_EQ(received.at(0).path(), "/products/42");
    EXPECT_EQ(bodyOf(service.requests("/v1/open").at(0)).at("fp"), "abcdefghijklmnopqrst");
    EXPECT_TRUE(lines.contains("[Nimbrel] 초기화 전에 받은 링크 처리: Ab3"));
    EXPECT_EQ(lines.count("[Nimbrel] ERROR: SDK가 초기화되지 않았습니다"), 0u)
        << joined(lines.lines());
    EXPECT_EQ(sdk->heldResults(), 0);
}

// A held universal link still records its open, after its callback, as one handed over later.
TEST_F(IncomingLinks, AHeldUniversalLinkRecordsItsEventOnceResolved) {
    auto sdk = makeSdk();
    EXPECT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Uv1"}));
    sdk->configure("key");
    auto tracker = sdk->eventTracker();
    ASSERT_TRUE(pump([&] { return tracker->queuedEvents().size() == 2; }));
    EXPECT_EQ(eventNames(tracker->queuedEvents()),
              (std::vector<std::string>{"app.install", "app.deeplink"}));
    EXPECT_EQ(tracker->queuedEvents()[1].eventData, (StringMap{{"short_code", "Uv1"}}));
}

// A process that quits before it was configured drops its held link: nothing goes out.
TEST_F(IncomingLinks, AHeldLinkIsDroppedByAShutdownBeforeConfigure) {
    auto sdk = makeSdk();
    EXPECT_TRUE(sdk->handleURL("myapp://open/c/Gone"));
    sdk->shutdown(0ms);
    sdk->configure("key");
    EXPECT_FALSE(sdk->handleURL("myapp://open/c/Late"));
    EXPECT_TRUE(noRequestWithin(300ms));
}

struct FpCase {
    const char* url;
    std::optional<std::string> captured;
};

TEST_F(IncomingLinks, FpCaptureTakesTheFirstItemNamedExactlyFp) {
    const std::vector<FpCase> cases = {
        {"app:///c/A?fp=", ""},
        {"app:///c/A?fp", std::nullopt},
        {"app:///c/A?fp&fp=second", std::nullopt},
        {"app:///c/A?FP=upper", std::nullopt},
        {"app:///c/A?x=1&fp=a%20b+c", "a b+c"},
        {"app:///c/A?fp=%ED%95%9C%EA%B8%80", "\xED\x95\x9C\xEA\xB8\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TempDir own;
        auto sdk = makeSdk(own.file("store.sqlite"));
        lines.clear();
        sdk->handleURL(c.url);
        EXPECT_EQ(sdk->storage()->loadFp(), c.captured);
        if (c.captured) {
            EXPECT_TRUE(lines.contains("[Nimbrel] fp 파라미터 저장: " + *c.captured + "..."))
                << joined(lines.lines());
        } else {
            EXPECT_THAT(joined(lines.lines()), Not(HasSubstr("fp 파라미터")));
        }
    }
}

TEST_F(IncomingLinks, FailedResolutionStillReturnsTrueAndWritesOneLine) {
    service.script("/v1/resolve", {answer(500, "oops")});
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(lines.waitForStart(kNoMatchStart));  // the first launch's last line
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    lines.clear();
    EXPECT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Bad"}));
    const std::string error = "[Nimbrel] ERROR: 딥링크 데이터 조회 실패: 서버 오류";
    ASSERT_TRUE(pumpForLine(error));
    EXPECT_EQ(service.requests("/v1/resolve").size(), 4u);
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"[Nimbrel] Universal Link 수신: Bad", error}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              std::vector<std::string>{"app.install"});
}

// The receipt line is written after the request was handed on; an answer that comes back
// inside handleURL (nothing can be sent to this base) must still follow it.
TEST_F(IncomingLinks, AnAnswerReadAtOnceFollowsTheReceiptLine) {
    auto sdk = makeSdk({}, [](SdkOptions& options) { options.host.serviceBaseURL = "http://h:0"; });
    sdk->configure("key");
    ASSERT_TRUE(lines.waitForStart("[Nimbrel] ERROR: 디퍼드 매칭 실패: "));  // the first launch's
    lines.clear();
    EXPECT_TRUE(sdk->handleURL("app:///c/Now"));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "[Nimbrel] URL 수신: Now",
                                 "[Nimbrel] ERROR: 딥링크 데이터 조회 실패: 유효하지 않은 URL",
                             }));
}

// A link resolved before the application registers onDeepLink (a cold start: the link that
// launched the app comes in first) is held and handed over once the callback is registered.
TEST_F(IncomingLinks, ALinkResolvedBeforeTheCallbackIsDeliveredOnceOnTheMainThread) {
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Cold"}));
    ASSERT_TRUE(pump([&] { return sdk->heldResults() == 1; }));
    // The event follows the delivery step whether or not anyone took the record.
    auto tracker = sdk->eventTracker();
    ASSERT_TRUE(pump([&] { return tracker->queuedEvents().size() == 2; }));

    std::vector<std::string> got;
    std::thread::id thread;
    sdk->onDeepLink([&](const DeepLinkData& link) {
        thread = std::this_thread::get_id();
        got.push_back(link.shortCode().value_or("?"));
    });
    EXPECT_TRUE(got.empty()) << "called inside the registration";
    ASSERT_TRUE(pump([&] { return got.size() == 1; }));
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(got[0], "Cold");
    EXPECT_EQ(sdk->heldResults(), 0);

    // Once only; and a later link goes straight to the callback.
    sdk->onDeepLink(
        [&](const DeepLinkData& link) { got.push_back(link.shortCode().value_or("?")); });
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(got.size(), 1u);
    ASSERT_TRUE(sdk->handleURL("app:///c/Warm"));
    ASSERT_TRUE(pump([&] { return got.size() == 2; }));
    EXPECT_EQ(got[1], "Warm");
}

TEST_F(IncomingLinks, OnlyTheLatestUnclaimedLinkIsHeld) {
    auto sdk = makeSdk();
    sdk->configure("key");
    auto tracker = sdk->eventTracker();
    for (std::string code : {"First", "Second"}) {
        const auto before = tracker->queuedEvents().size();
        ASSERT_TRUE(sdk->handleUniversalLink(
            {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/" + code}));
        // Its event is recorded after its delivery step ran: the one after it waits its turn.
        ASSERT_TRUE(pump([&] { return tracker->queuedEvents().size() == before + 1; }));
    }
    EXPECT_EQ(sdk->heldResults(), 1);
    std::vector<std::string> got;
    sdk->onDeepLink(
        [&](const DeepLinkData& link) { got.push_back(link.shortCode().value_or("?")); });
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(got, std::vector<std::string>{"Second"});
}

// Outside text (short codes, fp values, API keys, paths from the service) cannot end a line or
// forge one: each call writes one line, with the control characters shown. (CR LF is one
// character where a value is shortened.)
TEST_F(IncomingLinks, HostileTextNeverForgesOrSplitsALine) {
    struct Case {
        const char* why;
        std::string url;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"short code with CR LF",
         "app:///c/AB%0D%0A%5BNimbrel%5D%20ERROR:%20forged",
         {"[Nimbrel] URL 수신: AB\\r\\n[Nimbrel] ERROR: forged"}},
        {"fp with CR LF",
         "app:///c/A?fp=x%0D%0A%5BNimbrel%5D%20ERROR:%20forged",
         {"[Nimbrel] fp 파라미터 저장: x\\r\\n[Nimbrel] ERRO...", "[Nimbrel] URL 수신: A"}},
        {"terminal escapes",
         "app:///c/%1B%5B2K%1B%5B1A?fp=%1B%5D0;title%07",
         {"[Nimbrel] fp 파라미터 저장: \\x1b]0;title\\x07...",
          "[Nimbrel] URL 수신: \\x1b[2K\\x1b[1A"}},
        {"a lone LF, NEL and a line separator",
         "app:///c/a%0Ab%C2%85c%E2%80%A8d",
         {"[Nimbrel] URL 수신: a\\nb\\u0085c\\u2028d"}},
        {"a backslash that mimics an escape", "app:///c/a%5Cnb", {"[Nimbrel] URL 수신: a\\\\nb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir own;
        auto sdk = makeSdk(own.file("store.sqlite"));
        lines.clear();
        sdk->handleURL(c.url);  // not configured: the lines are written before it returns
        auto expected = c.expected;
        expected.push_back("[Nimbrel] 초기화 후에 링크를 처리합니다");
        EXPECT_EQ(lines.lines(), expected);
    }

    // The API key, and a path that the service sends.
    service.script(
        "/v1/open",
        {answer(
            200,
            R"({"matched":true,"deeplink_path":"/p\r\n[Nimbrel] ERROR: forged","deeplink_data":{}})")});
    auto sdk = makeSdk();
    lines.clear();
    sdk->configure("k\r\n[Nimbrel]");
    EXPECT_TRUE(lines.contains("[Nimbrel] SDK 초기화 완료 (apiKey: k\\r\\n[Nimbr...)"))
        << joined(lines.lines());
    ASSERT_TRUE(pumpForLine("[Nimbrel] 디퍼드 딥링크 매칭 성공: /p\\r\\n[Nimbrel] ERROR: forged"))
        << joined(lines.lines());
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_NE(line.rfind("[Nimbrel] ERROR: forged", 0), 0u) << line;
    }
}

TEST_F(IncomingLinks, ManyLinksAtOnceAllResolve) {
    auto sdk = makeSdk();
    sdk->configure("key");
    std::atomic<int> calls{0};
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sdk->handleURL("app:///c/code" + std::to_string(i)));
    }
    EXPECT_TRUE(pump([&] { return calls == 200; }, 30s));
}

}  // namespace
}  // namespace nimbrel::test
