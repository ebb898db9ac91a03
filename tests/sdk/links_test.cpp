/*
 * Hands links to a live Sdk and checks what comes of them: the callback, the queued events, the
 * captured fp, the log lines and the requests at the loopback service. A link's short code is
 * resolved through "/v1/resolve", and the callback then reaches the thread that runs the fixture's
 * loop, so a test must pump before it can see one. Tests of resolution call configure() first;
 * those of refusal and fp capture leave it out, since both happen without it. Queue checks count
 * the "app.install" event that configure() brings on a new store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SdkFixture.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbrel::test {
namespace {

// "n" is a JSON number on purpose, to show that params() gives it back as the string "7".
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
    // Taken inside the callback to prove the order: 1 here and 2 after the pump below means that
    // the link's event came after the callback.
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
    // Only the code is sent: the "x=1" of the link's query is not in the request.
    EXPECT_EQ(bodyOf(service.requests("/v1/resolve").at(0)),
              boost::json::parse(R"({"short_code":"Ab3"})"));

    // "app.deeplink" follows the callback's return, with the code taken from the URL.
    auto tracker = sdk->eventTracker();
    // Needs its own pump, because the callback's return does not mean that the event is queued
    // yet.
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
    // No condition can be pumped for an event that must not come, so a stray one gets time to show
    // up before the queue is compared.
    settle();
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
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sdk->handleUniversalLink({"NSUserActivityTypeOther", "https://l.example/c/A"}));
    EXPECT_FALSE(sdk->handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), {}}));
    EXPECT_FALSE(sdk->handleURL("https://l.example/x/A?fp=zzz"));
    EXPECT_FALSE(sdk->handleURL("not a url at all"));
    // The explicit length keeps the leading NUL; built from the bare literal the string would end
    // there and be empty.
    EXPECT_FALSE(sdk->handleURL(std::string("\0\xff\xfe/c/", 6)));
    // 1 << 20 is 1,048,576 brackets, a very long input that must be refused like the short ones.
    EXPECT_FALSE(sdk->handleURL(std::string(1 << 20, '[')));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(sdk->storage()->loadFp()) << "an fp without a short code was captured";
}

TEST_F(IncomingLinks, BeforeConfigureTheFpIsCapturedAndTheCallFails) {
    auto sdk = makeSdk();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sdk->handleURL("myapp://open/c/Ab3?fp=abcdefghijklmnopqrst"));
    auto out = testing::internal::GetCapturedStdout();
    // The line shows the first 16 of the 20 characters, while the store below keeps all 20.
    // Comparing the whole output also fixes the order: the fp is saved before the call fails for
    // want of configure().
    EXPECT_EQ(out,
              "[Nimbrel] fp 파라미터 저장: abcdefghijklmnop...\n"
              "[Nimbrel] URL 수신: Ab3\n"
              "[Nimbrel] ERROR: SDK가 초기화되지 않았습니다\n");
    EXPECT_EQ(sdk->storage()->loadFp(), "abcdefghijklmnopqrst");
    EXPECT_TRUE(service.requests().empty());
}

struct FpCase {
    const char* url;
    // An empty string means that an fp was stored with no text; nullopt means that none was
    // stored.
    std::optional<std::string> captured;
};

TEST_F(IncomingLinks, FpCaptureTakesTheFirstItemNamedExactlyFp) {
    // In "fp&fp=second" the first item has the name but no value, and the search does not go on to
    // the second. Percent escapes are decoded but "+" is not a space, so "a%20b+c" gives "a b+c".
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
        // A new store for each case, or an fp from an earlier one would still be loaded where
        // nullopt is expected.
        TempDir own;
        auto sdk = makeSdk(own.file("store.sqlite"));
        testing::internal::CaptureStdout();
        // The result is left unchecked: without configure() the call fails, and only the capture
        // matters here.
        sdk->handleURL(c.url);
        auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sdk->storage()->loadFp(), c.captured);
        if (c.captured) {
            EXPECT_THAT(out, HasSubstr("[Nimbrel] fp 파라미터 저장: " + *c.captured + "...\n"));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("fp 파라미터")));
        }
    }
}

TEST_F(IncomingLinks, FailedResolutionStillReturnsTrueAndWritesOneLine) {
    service.script("/v1/resolve", {answer(500, "oops")});
    auto sdk = makeSdk();
    sdk->configure("key");
    // The launch's own request has to be in before the output is captured, since the comparison
    // below allows no other line.
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    settle(200ms);  // let the first launch's own lines pass
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sdk->handleUniversalLink(
        {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/Bad"}));
    // The 500 is retried, so the wait is for the fourth request; all the attempts together may
    // write only one error line.
    ASSERT_TRUE(service.waitForRequests(4, 10s, "/v1/resolve"));
    settle(200ms);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[Nimbrel] Universal Link 수신: Bad\n"
              "[Nimbrel] ERROR: 딥링크 데이터 조회 실패: 서버 오류\n");
    // A failed resolution leaves no trace for the app: neither a callback nor an "app.deeplink"
    // event.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              std::vector<std::string>{"app.install"});
}

TEST_F(IncomingLinks, ManyLinksAtOnceAllResolve) {
    auto sdk = makeSdk();
    sdk->configure("key");
    std::atomic<int> calls{0};
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    // The loop is not pumped while the 200 links go in, so their callbacks pile up until the pump
    // below, which must lose none and repeat none.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sdk->handleURL("app:///c/code" + std::to_string(i)));
    }
    EXPECT_TRUE(pump([&] { return calls == 200; }, 30s));
}

}  // namespace
}  // namespace nimbrel::test
