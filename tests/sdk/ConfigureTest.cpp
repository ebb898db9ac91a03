/*
 * Exercises configure() on instances that makeSdk() builds inside each test, so none of them uses
 * the process-wide one. Results are read from outside: the captured log lines, the requests that
 * reach the test service, the queued events and the link callbacks. Log lines and callbacks can
 * arrive after the call that caused them, so the tests wait or pump before they compare, and clear
 * the captured lines before an exact match.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "SdkFixture.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace nimbrel::test {
namespace {

class Configure : public SdkFixture {};

struct KeyCase {
    const char* name;
    std::string key;
    // The part of the key expected in the line. The test adds the dots itself, even when the key
    // is shown whole: "abc" gives "apiKey: abc...".
    std::string shown;
};

TEST_F(Configure, SuccessLineShowsTheFirstEightCharactersOfTheKey) {
    // The limit counts visible characters, not bytes or code points. In "emoji" the family and the
    // hand use two of the eight, leaving room for "abcdef"; in "hangul" 24 of the 27 jamo are
    // shown, which is eight of nine syllables.
    const std::vector<KeyCase> cases = {
        {"empty", "", ""},
        {"three", "abc", "abc"},
        {"eight", "abcdefgh", "abcdefgh"},
        {"twenty", "abcdefghijklmnopqrst", "abcdefgh"},
        // A family emoji (ZWJ sequence) and a skin-toned hand are one character each.
        {"emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F44D\U0001F3FDabcdefgh",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F44D\U0001F3FDabcdef"},
        // Decomposed Hangul: each syllable is three jamo but one character.
        {"hangul",
         "\u1112\u1161\u11AB\u1100\u1173\u11AF\u1112\u1161\u11AB\u1100\u1173\u11AF"
         "\u1112\u1161\u11AB\u1100\u1173\u11AF\u1112\u1161\u11AB\u1100\u1173\u11AF"
         "\u1112\u1161\u11AB",
         "\u1112\u1161\u11AB\u1100\u1173\u11AF\u1112\u1161\u11AB\u1100\u1173\u11AF"
         "\u1112\u1161\u11AB\u1100\u1173\u11AF\u1112\u1161\u11AB\u1100\u1173\u11AF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the instance, so the folder outlives it, and each case starts on a store
        // no other case has used.
        TempDir own;
        auto sdk = makeSdk(own.file("store.sqlite"));
        // "eight" and "twenty" expect the same line, so a leftover from the former would let the
        // latter pass.
        lines.clear();
        sdk->configure(c.key);  // writes the line before it returns
        EXPECT_TRUE(lines.contains("[Nimbrel] SDK 초기화 완료 (apiKey: " + c.shown + "...)"))
            << joined(lines.lines());
    }
}

TEST_F(Configure, SecondCallChangesNothingAndRequestsKeepTheFirstKey) {
    auto sdk = makeSdk();
    sdk->configure("first-key");
    // The first launch's last line: the service knew no click.
    ASSERT_TRUE(lines.waitForStart(kNoMatchStart)) << joined(lines.lines());
    // Cleared only once the first launch has written its last line; a late one would break the
    // exact comparison below.
    lines.clear();
    sdk->configure("second-key");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[Nimbrel] 이미 초기화되었습니다"});

    // The log line alone doesn't prove which key was kept, so a link is sent to make a request
    // that carries it.
    EXPECT_TRUE(sdk->handleURL("https://l.example/c/KEY1"));
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/resolve"));
    EXPECT_EQ(service.requests("/v1/resolve").front().header("X-API-Key"), "first-key");
}

TEST_F(Configure, RacingFirstCallsConfigureOnce) {
    auto sdk = makeSdk();
    std::thread a([&] { sdk->configure("key-a"); });
    std::thread b([&] { sdk->configure("key-b"); });
    a.join();
    b.join();
    auto all = lines.lines();
    // Either thread may win, so the prefix stops at "key-", which fits both keys.
    auto successes = std::count_if(all.begin(), all.end(), [](const std::string& line) {
        return line.rfind("[Nimbrel] SDK 초기화 완료 (apiKey: key-", 0) == 0;
    });
    EXPECT_EQ(successes, 1) << joined(all);
    EXPECT_EQ(lines.count("[Nimbrel] 이미 초기화되었습니다"), 1u) << joined(all);
    // Exactly one launch event was recorded.
    EXPECT_EQ(eventNames(sdk->eventTracker()->queuedEvents()),
              std::vector<std::string>{"app.install"});
}

TEST_F(Configure, CallbacksRegisteredBeforeConfigureStayRegistered) {
    service.script("/v1/resolve",
                   {answer(200, R"({"matched":true,"deeplink_path":"/a","deeplink_data":{}})")});
    auto sdk = makeSdk();
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleURL("app:///c/abc"));
    EXPECT_TRUE(pump([&] { return calls == 1; }));
}

TEST_F(Configure, OnlyTheLastRegisteredCallbackIsCalled) {
    service.script("/v1/resolve",
                   {answer(200, R"({"matched":true,"deeplink_path":"/a","deeplink_data":{}})")});
    auto sdk = makeSdk();
    sdk->configure("key");
    int first = 0;
    int second = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++first; });
    sdk->onDeepLink([&](const DeepLinkData&) { ++second; });
    ASSERT_TRUE(sdk->handleURL("app:///c/abc"));
    EXPECT_TRUE(pump([&] { return second == 1; }));
    // Checked after the second callback has run, when the link has already been delivered.
    EXPECT_EQ(first, 0);
}

// A host logger that throws on every line costs those lines and nothing else.
TEST_F(Configure, AThrowingLogHandlerDoesNotHurtTheLibrary) {
    service.script("/v1/resolve",
                   {answer(200, R"({"matched":true,"deeplink_path":"/a","deeplink_data":{}})")});
    auto thrown = std::make_shared<std::atomic<int>>(0);
    auto sdk = makeSdk({}, [thrown](SdkOptions& options) {
        // Counts before throwing, so the total shows that the handler was really called.
        options.host.logHandler = [thrown](LogLevel, std::string_view) {
            ++*thrown;
            throw std::runtime_error("logger down");
        };
    });
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) { ++calls; });
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleURL("app:///c/abc"));
    EXPECT_TRUE(pump([&] { return calls == 1; }));
    EXPECT_TRUE(sdk->isConfigured());
    EXPECT_GE(thrown->load(), 2);  // the success line and the receipt line at least
}

}  // namespace
}  // namespace nimbrel::test
