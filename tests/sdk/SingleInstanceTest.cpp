// HostDescription::singleInstance and the hand-over of a later launch's link, through two Sdk
// instances on one store (two processes of the app, as the channel sees them).
#include <gtest/gtest.h>

#include <thread>

#include "SdkFixture.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

constexpr const char* kMatched = R"({"matched":true,"deeplink_path":"/products/42"})";

class SingleInstance : public SdkFixture {
  protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        service.script("/v1/resolve", {answer(200, kMatched)});
    }

    std::shared_ptr<Sdk> launch(bool singleInstance) {
        return makeSdk({},
                       [&](SdkOptions& options) { options.host.singleInstance = singleInstance; });
    }

    TempDir runtime;
    ScopedEnv env;
};

TEST_F(SingleInstance, ALaterLaunchHandsItsLinkToTheRunningInstance) {
    auto running = launch(true);
    std::vector<std::string> paths;
    std::thread::id callbackThread;
    running->onDeepLink([&](const DeepLinkData& link) {
        callbackThread = std::this_thread::get_id();
        paths.push_back(link.path());
    });
    auto later = launch(true);
    EXPECT_FALSE(later->forwardToRunningInstance("myapp://open/c/Ab3")) << "none runs yet";

    running->configure("key");
    ASSERT_TRUE(running->isRunningInstance());
    // Its first launch's match has read the fp it had (none) before it asked: a link's fp
    // stored while the match is reading would be taken by it, not kept.
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    EXPECT_TRUE(later->forwardToRunningInstance("myapp://open/c/Ab3?fp=second-launch"));
    ASSERT_TRUE(pump([&] { return paths.size() == 1; }));
    EXPECT_EQ(paths[0], "/products/42");
    EXPECT_EQ(callbackThread, std::this_thread::get_id()) << "not on the main thread";
    // Handled as handleURL() would: resolved, its fp kept, no event of its own.
    EXPECT_EQ(bodyOf(service.requests("/v1/resolve").at(0)),
              boost::json::parse(R"({"short_code":"Ab3"})"));
    EXPECT_EQ(running->storage()->loadFp(), "second-launch");
    EXPECT_TRUE(lines.contains("[Nimbrel] URL 수신: Ab3"));

    // A link that is not one of ours is taken and goes nowhere, as handleURL() gives false.
    EXPECT_TRUE(later->forwardToRunningInstance("myapp://settings"));
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(paths.size(), 1u);

    // A second process that asks for a single instance too stays a plain one.
    later->configure("key");
    EXPECT_FALSE(later->isRunningInstance());
    EXPECT_TRUE(lines.contains("[Nimbrel] 이미 실행 중인 인스턴스가 있습니다"));
    later->shutdown(0ms);

    // Once the instance has quit, a launch finds none and carries on by itself.
    running->shutdown(0ms);
    EXPECT_FALSE(running->isRunningInstance());
    EXPECT_FALSE(launch(false)->forwardToRunningInstance("myapp://open/c/Ab3"));
}

TEST_F(SingleInstance, WithoutItNoProcessListens) {
    auto sdk = launch(false);
    sdk->configure("key");
    EXPECT_FALSE(sdk->isRunningInstance());
    EXPECT_FALSE(launch(false)->forwardToRunningInstance("myapp://open/c/Ab3"));
}

// Each store has its own instance: a launch of another store's app reaches none.
TEST_F(SingleInstance, TheInstanceIsTheStores) {
    auto running = launch(true);
    running->configure("key");
    TempDir other;
    auto elsewhere = makeSdk(other.file("store.sqlite"));
    EXPECT_FALSE(elsewhere->forwardToRunningInstance("myapp://open/c/Ab3"));
    EXPECT_TRUE(launch(false)->forwardToRunningInstance("myapp://open/c/Ab3"));
}

}  // namespace
}  // namespace nimbrel::test
