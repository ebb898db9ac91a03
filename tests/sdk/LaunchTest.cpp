#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "SdkFixture.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace nimbrel::test {
namespace {

constexpr const char* kMatch =
    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"promo":"x"},"link_click_id":"click-9"})";

class Launch : public SdkFixture {};

TEST_F(Launch, FirstLaunchWithoutFpAsksForAMatchAndRecordsInstall) {
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    // Written before the request was sent.
    EXPECT_TRUE(lines.contains("[Nimbrel] [디퍼드] POST /v1/open 요청 (fp: 없음)"));

    auto body = bodyOf(service.requests("/v1/open").at(0));
    EXPECT_FALSE(body.contains("fp"));
    EXPECT_EQ(body.at("is_first_launch"), true);
    const auto& device = body.at("device_info").as_object();
    EXPECT_EQ(device.size(), 7u);
    EXPECT_EQ(device.at("os"), "iOS");
    EXPECT_TRUE(device.at("screen_width").is_int64());
    EXPECT_EQ(device.at("screen_width"), 1170);  // cut toward zero
    EXPECT_EQ(device.at("screen_height"), 2532);
    for (const char* key : {"os_version", "device_model", "language", "country"}) {
        EXPECT_TRUE(device.at(key).is_string()) << key;
    }
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              std::vector<std::string>{"app.install"});
    // Stored by the writer, in the transaction that stores "app.install".
    EXPECT_TRUE(waitUntil([&] { return sdk->storage()->hasLaunched(); }));
    EXPECT_EQ(eventNames(storedEvents(sdk->storage()->store())),
              std::vector<std::string>{"app.install"});
}

TEST_F(Launch, ALinkBeforeConfigureFeedsTheMatchAndTheStoredCopyStays) {
    auto sdk = makeSdk();
    sdk->handleURL("app:///c/A?fp=from-link");
    sdk->configure("key");
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    EXPECT_EQ(bodyOf(service.requests("/v1/open").at(0)).at("fp"), "from-link");
    // The match is over once its line is written (the default answer matches nothing).
    ASSERT_TRUE(pumpForLineStart(kNoMatchStart)) << joined(lines.lines());
    EXPECT_EQ(sdk->storage()->loadFp(), "from-link");
}

TEST_F(Launch, AnFpStoredByAnEarlierProcessIsUsedOnceAndRemoved) {
    makeSdk()->storage()->saveFp("stored-fp");
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    EXPECT_EQ(bodyOf(service.requests("/v1/open").at(0)).at("fp"), "stored-fp");
    EXPECT_TRUE(
        waitUntil([&] { return !sdk->storage()->store()->string("com.nimbrel.sdk.pending_fp"); }));
}

TEST_F(Launch, LaterLaunchesRecordOpenAndNeverMatchAgain) {
    service.script("/v1/events", {answer(503, "")});  // the first process delivers nothing
    {
        auto first = makeSdk();
        first->configure("key");
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        first->shutdown(std::chrono::milliseconds(0));  // the first process quits
    }
    auto sdk = makeSdk();
    sdk->storage()->saveFp("left-alone");
    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return sdk->eventTracker()->queuedEvents().size() == 2; }));
    // Scenario: no second match is asked for within 200 ms.
    EXPECT_TRUE(noRequestWithin(200ms, "/v1/open")) << "a later launch asked for a match";
    EXPECT_EQ(service.requests("/v1/open").size(), 1u);
    // The first process's install was not delivered: it is still stored, before this open.
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              (std::vector<std::string>{"app.install", "app.open"}));
    EXPECT_EQ(sdk->storage()->loadFp(), "left-alone");
}

TEST_F(Launch, MatchReachesTheDeferredCallbackOnTheMainThreadAfterItsLine) {
    service.script("/v1/open", {answer(200, kMatch)});
    auto sdk = makeSdk();
    std::optional<DeepLinkData> got;
    std::thread::id thread;
    std::string outAtCallback;
    sdk->onDeferredDeepLink([&](const DeepLinkData& link) {
        thread = std::this_thread::get_id();
        got = link;
    });
    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return got.has_value(); }));
    EXPECT_TRUE(lines.contains("[Nimbrel] 디퍼드 딥링크 매칭 성공: /welcome"));
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(got->path(), "/welcome");
    EXPECT_EQ(got->params(), (StringMap{{"promo", "x"}}));
    EXPECT_EQ(got->shortCode(), "click-9");
}

TEST_F(Launch, FailingMatchWritesTheRequestLineThenOneErrorLine) {
    service.script("/v1/open", {answer(503, "")});
    auto sdk = makeSdk();
    int calls = 0;
    sdk->onDeferredDeepLink([&](const DeepLinkData&) { ++calls; });
    sdk->configure("key");
    const std::string error = "[Nimbrel] ERROR: 디퍼드 매칭 실패: 서버 오류";
    ASSERT_TRUE(pumpForLine(error)) << joined(lines.lines());
    EXPECT_EQ(service.requests("/v1/open").size(), 4u);  // the first try and three retries
    auto all = lines.lines();
    auto request =
        std::find(all.begin(), all.end(), "[Nimbrel] [디퍼드] POST /v1/open 요청 (fp: 없음)");
    EXPECT_LT(request, std::find(all.begin(), all.end(), error)) << joined(all);
    EXPECT_EQ(lines.count(error), 1u);
    EXPECT_EQ(lines.countStartingWith(kNoMatchStart), 0u) << "a failure is not a miss";
    EXPECT_EQ(calls, 0);
}

TEST_F(Launch, TrackBeforeConfigureIsRefusedAndEmptyValuesAreQueuedUnchanged) {
    auto sdk = makeSdk();
    sdk->track("early", std::nullopt);
    EXPECT_EQ(lines.lines(),
              std::vector<std::string>{"[Nimbrel] ERROR: SDK가 초기화되지 않았습니다"});
    EXPECT_EQ(lines.entries().at(0).level, LogLevel::error);

    sdk->configure("key");
    sdk->track("", StringMap{});
    sdk->track("purchase", StringMap{{"sku", "A1"}});
    auto events = sdk->eventTracker()->queuedEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].eventName, "app.install");
    EXPECT_EQ(events[1].eventName, "");
    EXPECT_EQ(events[1].eventData, StringMap{});
    EXPECT_EQ(events[2].eventData, (StringMap{{"sku", "A1"}}));
}

TEST_F(Launch, BackgroundMoveDeliversTheQueueAndStoresIt) {
    service.script("/v1/events/batch", {answer(500, "")});
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    sdk->applicationDidEnterBackground();
    // Stored before the call returned, without the main loop having run.
    EXPECT_EQ(eventNames(storedEvents(sdk->storage()->store())),
              (std::vector<std::string>{"app.install", "a"}));
    ASSERT_TRUE(pump([&] { return !service.requests("/v1/events/batch").empty(); }));
    auto body = bodyOf(service.requests("/v1/events/batch").at(0));
    EXPECT_EQ(body.at("events").as_array().size(), 2u);
    // The delivery failed after its retries (its line says so): both events are still stored.
    ASSERT_TRUE(pumpForLine("[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류"))
        << joined(lines.lines());
    EXPECT_EQ(service.requests("/v1/events/batch").size(), 4u);
    EXPECT_EQ(eventNames(storedEvents(sdk->storage()->store())),
              (std::vector<std::string>{"app.install", "a"}));
}

// A deferred result that arrives before the application registers its callback is not lost:
// it is held and handed, once and on the main thread, to the callback registered later.
TEST_F(Launch, AMatchThatArrivesBeforeTheCallbackIsDeliveredOnceWhenOneIsRegistered) {
    service.script("/v1/open", {answer(200, kMatch)});
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return sdk->heldResults() == 1; }));
    EXPECT_TRUE(lines.contains("[Nimbrel] 디퍼드 딥링크 매칭 성공: /welcome"));

    std::vector<DeepLinkData> got;
    std::thread::id thread;
    sdk->onDeferredDeepLink([&](const DeepLinkData& link) {
        thread = std::this_thread::get_id();
        got.push_back(link);
    });
    EXPECT_TRUE(got.empty()) << "called inside the registration";
    ASSERT_TRUE(pump([&] { return got.size() == 1; }));
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].path(), "/welcome");
    EXPECT_EQ(got[0].shortCode(), "click-9");

    // Once: neither this callback nor a later one receives it again.
    int later = 0;
    sdk->onDeferredDeepLink([&](const DeepLinkData&) { ++later; });
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(later, 0);
}

TEST_F(Launch, AMatchWithNoClickSaysSoInOneLine) {
    auto sdk = makeSdk();
    int calls = 0;
    sdk->onDeferredDeepLink([&](const DeepLinkData&) { ++calls; });
    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return lines.countStartingWith(kNoMatchStart) == 1; }));
    EXPECT_EQ(lines.entries().back().level, LogLevel::info);
    EXPECT_EQ(calls, 0);
}

// The host names the platform the service is told about; without it the description keeps the
// library's defaults.
TEST_F(Launch, TheHostsPlatformNamesReachTheServiceAndTheNoMatchLine) {
    struct Case {
        const char* why;
        std::string osName, osVersion, model;
    };
    for (const Case& c : {Case{"defaults", "", "", ""},
                          Case{"desktop", "Linux", "Debian GNU/Linux 12", "ThinkPad X1"}}) {
        SCOPED_TRACE(c.why);
        service.clearRequests();
        lines.clear();
        TempDir own;
        auto sdk = makeSdk(own.file("store.sqlite"), [&](SdkOptions& options) {
            options.host.osName = c.osName;
            options.host.osVersion = c.osVersion;
            options.host.model = c.model;
        });
        sdk->configure("key");
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        const auto device =
            bodyOf(service.requests("/v1/open").at(0)).at("device_info").as_object();
        std::string os = c.osName.empty() ? "iOS" : c.osName;
        EXPECT_EQ(device.at("os"), os.c_str());
        if (!c.osVersion.empty()) {
            EXPECT_EQ(device.at("os_version"), c.osVersion.c_str());
            EXPECT_EQ(device.at("device_model"), c.model.c_str());
        }
        std::string expected =
            kNoMatchStart + os + " " + std::string(device.at("os_version").as_string()) +
            ", model: " + std::string(device.at("device_model").as_string()) +
            ", language: " + std::string(device.at("language").as_string()) + ", fp: 없음)";
        EXPECT_TRUE(pumpForLine(expected)) << joined(lines.lines());
    }
}

// Another process of the host (nimbrel_launch_child) configures over the parent's store and
// ends, at once or once its events are stored. Whenever it ends, the next launch either finds
// "app.install" stored or is the first launch itself: the install is never lost. configure()
// stores it (with the first-launch flag) before it returns, so even a process that quits right
// after it leaves the install to be sent by the next launch.
struct QuitCase {
    const char* name;
    const char* when;
    std::vector<std::string> nextLaunchQueues;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const QuitCase& row, std::ostream* out) {
    *out << row.name;
}

class LaunchQuits : public Launch, public testing::WithParamInterface<QuitCase> {};

TEST_P(LaunchQuits, TheInstallIsEitherStoredOrRecordedAgain) {
    service.setDefault(answer(503, "{}"));  // nothing the child sends is delivered
    ChildProcess child({NIMBREL_LAUNCH_CHILD, storePath(), service.url(), GetParam().when});
    ASSERT_TRUE(child.started()) << NIMBREL_LAUNCH_CHILD;
    ASSERT_TRUE(child.waitForExit(30s)) << "the child process did not end";
    ASSERT_TRUE(child.exitedWith(0)) << child.describeStatus() << ": " << child.output();

    auto sdk = makeSdk();
    sdk->configure("key");
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()), GetParam().nextLaunchQueues);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchQuits,
    testing::Values(QuitCase{"right after configure", "now", {"app.install", "app.open"}},
                    QuitCase{"once stored", "stored", {"app.install", "app.open"}}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
