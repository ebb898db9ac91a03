#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SdkFixture.hpp"
#include "events/StoredLaunch.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace nimbrel::test {
namespace {

constexpr const char* kMatch =
    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"promo":"x"},"link_click_id":"click-9"})";

// The line of a later launch that asks for the match a killed first launch never had answered.
const std::string kAskingAgain =
    "[Nimbrel] [디퍼드] 첫 실행의 매칭 요청이 응답을 받지 못해 다시 요청합니다";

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
    EXPECT_TRUE(waitUntil([&] { return StoredLaunch::hasLaunched(*sdk->storage()->store()); }));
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

// Once the first launch's match was answered (no match, here), later launches never ask again.
TEST_F(Launch, LaterLaunchesRecordOpenAndNeverMatchAgain) {
    service.script("/v1/events", {answer(503, "")});  // the first process delivers nothing
    {
        auto first = makeSdk();
        first->configure("key");
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        ASSERT_TRUE(waitUntil([&] {
            return !first->storage()->store()->string(StoredLaunch::kDeferredMatchKey);
        })) << "the answer's mark was not cleared";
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

// A host that withdraws consent while its first launch's match is unanswered: no later launch
// asks for it, also once consent is given again.
TEST_F(Launch, WithdrawnConsentForgetsAnUnansweredMatch) {
    Reply stall;
    stall.action = Reply::Action::stallBeforeReply;
    service.script("/v1/open", {stall});
    {
        auto first = makeSdk();
        first->configure("key");
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        EXPECT_TRUE(first->storage()->store()->string(StoredLaunch::kDeferredMatchKey));
        first->setTrackingEnabled(false);
        EXPECT_FALSE(first->storage()->store()->string(StoredLaunch::kDeferredMatchKey));
        first->shutdown(std::chrono::milliseconds(0));
    }
    auto sdk = makeSdk();
    sdk->setTrackingEnabled(true);
    sdk->configure("key");
    EXPECT_TRUE(noRequestWithin(300ms, "/v1/open")) << "asked again after consent was withdrawn";
    EXPECT_FALSE(lines.contains(kAskingAgain));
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

// A first launch killed while its /v1/open is out (the service holds it unanswered): the next
// launch asks once more, with the same fp, and says so in one line; whether a third launch asks
// depends on whether the second one got an answer. Each launch is a process of its own with a
// service of its own.
struct KilledMatchCase {
    const char* name;
    std::vector<Reply> secondAnswers;  // the second launch's /v1/open answers
    std::size_t secondRequests;        // how many it sends (a failure is retried)
    const char* secondGets;            // its "R deferred" line's path, or nothing
    bool thirdAsks;                    // no answer came: the third asks again
};

void PrintTo(const KilledMatchCase& row, std::ostream* out) {
    *out << row.name;
}

class LaunchKilledWhileMatching : public Launch,
                                  public testing::WithParamInterface<KilledMatchCase> {
  protected:
    // One launch of the host over the fixture's store, at `url`, that ends once its match came
    // to something (or `wait` passed), or is killed.
    std::unique_ptr<ChildProcess> launch(const std::string& url, std::chrono::milliseconds wait,
                                         const std::string& link = {}) {
        std::vector<std::string> argv{NIMBREL_LAUNCH_CHILD, storePath(), url, "match",
                                      std::to_string(wait.count())};
        if (!link.empty()) {
            argv.push_back(link);
        }
        auto child = std::make_unique<ChildProcess>(argv);
        EXPECT_TRUE(child->started()) << NIMBREL_LAUNCH_CHILD;
        return child;
    }

    static std::string fpSent(const LoopbackService& service, std::size_t i = 0) {
        const auto body = bodyOf(service.requests("/v1/open").at(i));
        return body.contains("fp") ? std::string(body.at("fp").as_string()) : "(none)";
    }

    static std::size_t count(const std::string& output, const std::string& line) {
        std::size_t found = 0;
        for (std::size_t at = output.find(line); at != std::string::npos;
             at = output.find(line, at + 1)) {
            ++found;
        }
        return found;
    }

    // The first launch: a link with an fp, then configure; killed once its /v1/open arrived.
    void killFirstLaunchWhileItsMatchIsOut() {
        Reply stall;
        stall.action = Reply::Action::stallBeforeReply;
        first.script("/v1/open", {stall});
        auto child = launch(first.url(), 30s, "app:///c/CODE?fp=the-fp");
        ASSERT_TRUE(first.waitForRequests(1, 10s, "/v1/open")) << child->output();
        child->kill();
        ASSERT_TRUE(child->waitForExit(10s));
        ASSERT_EQ(fpSent(first), "the-fp");
        EXPECT_EQ(count(child->output(), kAskingAgain), 0u) << child->output();
    }

    LoopbackService first;
};

TEST_P(LaunchKilledWhileMatching, TheNextLaunchAsksOnceMoreWithTheSameFp) {
    const KilledMatchCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(killFirstLaunchWhileItsMatchIsOut());

    LoopbackService second;
    second.script("/v1/open", c.secondAnswers);
    auto next = launch(second.url(), 10s);
    ASSERT_TRUE(next->waitForExit(30s));
    ASSERT_TRUE(next->exitedWith(0)) << next->describeStatus() << ": " << next->output();
    EXPECT_EQ(count(next->output(), kAskingAgain), 1u) << next->output();
    ASSERT_EQ(second.requests("/v1/open").size(), c.secondRequests) << next->output();
    EXPECT_EQ(fpSent(second), "the-fp");
    EXPECT_EQ(bodyOf(second.requests("/v1/open").at(0)).at("is_first_launch"), true);
    EXPECT_EQ(count(next->output(), "R deferred "), *c.secondGets ? 1u : 0u) << next->output();
    if (*c.secondGets) {
        EXPECT_EQ(count(next->output(), std::string("R deferred ") + c.secondGets + "\n"), 1u)
            << next->output();
    }

    LoopbackService third;
    third.script("/v1/open", {answer(200, kMatch)});
    auto last = launch(third.url(), c.thirdAsks ? 10s : 1500ms);
    ASSERT_TRUE(last->waitForExit(30s));
    ASSERT_TRUE(last->exitedWith(0)) << last->describeStatus() << ": " << last->output();
    ASSERT_EQ(third.requests("/v1/open").size(), c.thirdAsks ? 1u : 0u) << last->output();
    if (c.thirdAsks) {
        EXPECT_EQ(fpSent(third), "the-fp");
        EXPECT_EQ(count(last->output(), "R deferred /welcome\n"), 1u) << last->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchKilledWhileMatching,
    testing::Values(KilledMatchCase{"a match", {answer(200, kMatch)}, 1, "/welcome", false},
                    KilledMatchCase{
                        "no match", {answer(200, R"({"matched":false})")}, 1, "", false},
                    // No answer after every retry: the mark stays for the next launch.
                    KilledMatchCase{"a server error", {answer(503, "")}, 4, "", true}),
    RowName{});

// Several launches at once after the killed one: exactly one of them takes the mark and asks.
TEST_F(LaunchKilledWhileMatching, OfSeveralLaunchesAtOnceOneAsks) {
    ASSERT_NO_FATAL_FAILURE(killFirstLaunchWhileItsMatchIsOut());
    LoopbackService later;
    // Answered slowly, so that the others open the store while the one asking waits.
    later.script("/v1/open", {test::answer(200, R"({"matched":false})", 1s)});
    std::vector<std::unique_ptr<ChildProcess>> launches;
    for (int i = 0; i < 4; ++i) {
        launches.push_back(launch(later.url(), 3s));
    }
    std::size_t askers = 0;
    for (auto& child : launches) {
        ASSERT_TRUE(child->waitForExit(30s));
        ASSERT_TRUE(child->exitedWith(0)) << child->describeStatus() << ": " << child->output();
        askers += count(child->output(), kAskingAgain);
    }
    EXPECT_EQ(askers, 1u);
    EXPECT_EQ(later.requests("/v1/open").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchQuits,
    testing::Values(QuitCase{"right after configure", "now", {"app.install", "app.open"}},
                    QuitCase{"once stored", "stored", {"app.install", "app.open"}}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
