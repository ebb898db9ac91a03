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

TEST_F(SdkAgainstEmulator, AClickBeforeInstallBecomesTheDeferredDeepLink) {
    auto code = service->createLinkDirect("/welcome", {{"promo", "x"}});
    auto fp = service->click(code);
    ASSERT_TRUE(fp);

    // The app is opened by the click page's link before it is configured.
    auto sdk = Sdk::create(testSdkOptions(loop, dir.file("store.sqlite"), service->url()));
    std::optional<DeepLinkData> deferred;
    sdk->onDeferredDeepLink([&](const DeepLinkData& link) { deferred = link; });
    sdk->handleURL(service->appLink(code, *fp));
    sdk->configure("app-key");

    ASSERT_TRUE(loop.runUntil([&] { return deferred.has_value(); }, 10s));
    EXPECT_EQ(deferred->path(), "/welcome");
    EXPECT_EQ(deferred->params(), (StringMap{{"promo", "x"}}));
    EXPECT_TRUE(deferred->shortCode().has_value());  // the click's id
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
