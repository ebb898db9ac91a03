// The emulator as the library sees it: the library's own client and an Sdk instance (the
// behaviour behind the public NimbrelSDK, one instance per test rather than the process-wide
// one) against it. The public entry points themselves against the emulator are the C and
// Python stories (tests/capi).
#include <gtest/gtest.h>

#include <chrono>

#include "EmulatorFixture.hpp"
#include "emulator/Emulator.hpp"
#include "sdk/Sdk.hpp"
#include "support/Events.hpp"
#include "support/LineCapture.hpp"
#include "support/SdkSupport.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

class SdkAgainstEmulator : public ::testing::Test {
  protected:
    void SetUp() override {
        emulator::EmulatorOptions options;
        options.apiKeys = {"app-key"};
        service = std::make_unique<emulator::Emulator>(options);
        ASSERT_TRUE(service->start());
    }

    std::shared_ptr<Sdk> launch(const std::string& key = "app-key") {
        auto sdk = Sdk::create(testSdkOptions(loop, dir.file("store.sqlite"), service->url()));
        sdk->configure(key);
        return sdk;
    }

    std::size_t eventsNamed(const std::string& name) const {
        return emulator::test::eventsNamed(*service, name);
    }

    TempDir dir;
    RunLoop loop;
    std::unique_ptr<emulator::Emulator> service;
};

TEST_F(SdkAgainstEmulator, ACreatedLinkResolvesAndItsEventsArrive) {
    auto sdk = launch();
    auto future = sdk->createLink("/product/42", StringMap{{"color", "red"}}, "spring");
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    std::string shortUrl = future.get();
    ASSERT_EQ(shortUrl.rfind(service->url() + "/c/", 0), 0u) << shortUrl;

    std::optional<DeepLinkData> got;
    sdk->onDeepLink([&](const DeepLinkData& link) { got = link; });
    ASSERT_TRUE(sdk->handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), shortUrl}));
    ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }, 10s));
    EXPECT_EQ(got->path(), "/product/42");
    EXPECT_EQ(got->params(), (StringMap{{"color", "red"}}));

    sdk->track("purchase", StringMap{{"sku", "A1"}});
    sdk->applicationDidEnterBackground();
    EXPECT_TRUE(loop.runUntil(
        [&] { return eventsNamed("app.deeplink") == 1 && eventsNamed("purchase") == 1; }, 10s));
    EXPECT_EQ(eventsNamed("app.install"), 1u);
}

// A first launch opened by the click page's link, handed over before or after configure(). Before
// (the order to use): the match goes with the link's fp and the same click comes back through
// both callbacks, each once, with the same path. After: the match has gone without the fp, so
// only the opened link arrives.
TEST_F(SdkAgainstEmulator, AColdStartLinkInEitherOrder) {
    for (const bool linkFirst : {true, false}) {
        SCOPED_TRACE(linkFirst ? "link before configure" : "link after configure");
        SetUp();  // a fresh service: its installs are this launch's only
        TempDir own;
        auto code = service->createLinkDirect("/welcome", {{"promo", "x"}});
        auto fp = service->click(code, {"", "", "Android", "", "en"});  // no device match
        ASSERT_TRUE(fp);

        LineCapture lines;
        SdkOptions options = testSdkOptions(loop, own.file("store.sqlite"), service->url());
        options.host.logHandler = lines.handler();
        auto sdk = Sdk::create(std::move(options));
        std::vector<DeepLinkData> deferred;
        std::vector<DeepLinkData> opened;
        sdk->onDeferredDeepLink([&](const DeepLinkData& link) { deferred.push_back(link); });
        sdk->onDeepLink([&](const DeepLinkData& link) { opened.push_back(link); });
        if (linkFirst) {
            EXPECT_TRUE(sdk->handleURL(service->appLink(code, *fp)));
        }
        sdk->configure("app-key");
        if (!linkFirst) {
            // The link comes once the match has taken its fp (none), as a later click's would.
            ASSERT_TRUE(loop.runUntil(
                [&] { return lines.contains("[Nimbrel] [디퍼드] POST /v1/open 요청 (fp: 없음)"); },
                10s));
            EXPECT_TRUE(sdk->handleURL(service->appLink(code, *fp)));
        }

        ASSERT_TRUE(loop.runUntil([&] { return opened.size() == 1; }, 10s));
        auto installs = service->snapshot().at("installs").as_array();
        ASSERT_TRUE(loop.runUntil(
            [&] {
                installs = service->snapshot().at("installs").as_array();
                return !installs.empty() && lines.countStartingWith("[Nimbrel] 디퍼드 딥링크") == 1;
            },
            10s))
            << joined(lines.lines());
        EXPECT_EQ(opened[0].path(), "/welcome");
        EXPECT_EQ(opened[0].shortCode(), code);
        if (linkFirst) {
            ASSERT_TRUE(loop.runUntil([&] { return deferred.size() == 1; }, 10s));
            EXPECT_EQ(deferred[0].path(), "/welcome");
            EXPECT_EQ(deferred[0].params(), (StringMap{{"promo", "x"}}));
            EXPECT_TRUE(deferred[0].shortCode().has_value());  // the click's id, not the code
            EXPECT_EQ(installs.at(0).at("matchedBy"), "fp");
        } else {
            EXPECT_TRUE(installs.at(0).at("fp").is_null());
            EXPECT_TRUE(installs.at(0).at("matchedBy").is_null());
        }
        // Each callback at most once: the same click is never delivered twice to one of them.
        ASSERT_TRUE(sdk->flush(5s) == NimbrelSDK::FlushResult::delivered);
        EXPECT_EQ(opened.size(), 1u);
        EXPECT_EQ(deferred.size(), linkFirst ? 1u : 0u);
        EXPECT_EQ(lines.count("[Nimbrel] ERROR: SDK가 초기화되지 않았습니다"), 0u)
            << joined(lines.lines());
        sdk->shutdown(0ms);
    }
}

TEST_F(SdkAgainstEmulator, AnUnknownKeyIsRefusedAndTheEventsAreKept) {
    auto sdk = launch("wrong-key");
    sdk->track("a", std::nullopt);
    sdk->applicationDidEnterBackground();
    // Refused (401) after the retries: the events stay stored for a later delivery.
    auto storage = sdk->storage();
    EXPECT_TRUE(waitUntil(
        [&] {
            auto events = storedEvents(storage->store());
            return events.size() == 2 && sdk->eventTracker()->queuedEvents().size() == 2;
        },
        10s));
    EXPECT_EQ(eventsNamed("a"), 0u);
}

}  // namespace
}  // namespace nimbrel::test
