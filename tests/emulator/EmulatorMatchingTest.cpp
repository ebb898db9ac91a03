// How the emulator attributes a first launch to a click: by fp first, else by device within the
// window, and never one click to two installs.

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorFixture.hpp"
#include "sdk/Sdk.hpp"
#include "support/LineCapture.hpp"
#include "support/SdkSupport.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::emulator::test {
namespace {

// Records clicks in an emulator, sends it launches and checks which click, if any, is paired with
// the launch. Most tests call /v1/open and compare the JSON answer; one goes through the library
// itself and reads its log and callback. The state view then shows what was stored: the install,
// what it was matched by, and the install that took the click. Clicks and installs are looked up
// by position, so the order in which a test creates them matters. The window tests move the clock
// with advance instead of waiting, and the case tables start a separate emulator for every row.
class EmulatorMatchingTest : public EmulatorTest {
  protected:
    /// A click from a Korean iPhone, through the page's query hints.
    std::string clickFromKoreanIphone(const std::string& code, const std::string& model = "") {
        // Os and language are hinted outright, so the result does not depend on header parsing. An
        // empty model puts no condition on the launch's model.
        ClickHints hints;
        hints.os = "iOS";
        hints.language = "ko";
        hints.model = model;
        auto fp = emulator_->click(code, hints);
        EXPECT_TRUE(fp.has_value());
        // EXPECT_TRUE records a failed click but lets the test run on, so value_or turns the
        // missing fp into an empty string instead of dereferencing an empty optional.
        return fp.value_or("");
    }
    // The state view holds a click's id as an integer while an open answer gives link_click_id as
    // a string, so the id is converted before the two are compared. The index counts clicks from 0
    // in the order they were recorded.
    std::string clickId(std::size_t index) {
        return std::to_string(state().at("clicks").as_array().at(index).at("id").as_int64());
    }
};

// Both clicks carry the same hints and both are open to a device match with this launch; only the
// fp singles out the first. Getting /promo back therefore shows that the fp is tried before the
// device.
TEST_F(EmulatorMatchingTest, FpMatchWinsOverALaterClickFromTheSameKindOfDevice) {
    auto promo = emulator_->createLinkDirect("/promo", {{"coupon", "SPRING"}});
    auto other = emulator_->createLinkDirect("/other");
    auto fp = clickFromKoreanIphone(promo);
    advance(std::chrono::seconds(60));
    clickFromKoreanIphone(other);

    auto r = open(deviceInfo(), fp);
    ASSERT_EQ(r.status, 200) << r.text;
    // The whole body is compared, so a member too many fails the test just as a wrong value does.
    EXPECT_EQ(r.body, (json::value{{"matched", true},
                                   {"deeplink_path", "/promo"},
                                   {"deeplink_data", {{"coupon", "SPRING"}}},
                                   {"link_click_id", clickId(0)}}));
    auto installs = state().at("installs").as_array();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].at("matchedBy"), "fp");
    EXPECT_EQ(installs[0].at("fp"), json::value(fp));
    EXPECT_EQ(installs[0].at("deviceInfo"), deviceInfo());
}

TEST_F(EmulatorMatchingTest, FpMatchesEvenAfterTheDeviceWindow) {
    auto code = emulator_->createLinkDirect("/late");
    auto fp = clickFromKoreanIphone(code);
    advance(window_ + std::chrono::hours(24));
    // The launch also differs from the click in language and model, and the click is a day past
    // the window. Nothing but the fp is left to match on.
    EXPECT_EQ(open(deviceInfo("en_US", "Pixel"), fp).body.at("matched"), true);
}

TEST_F(EmulatorMatchingTest, DeviceMatchHoldsOnlyWithinTheWindow) {
    auto code = emulator_->createLinkDirect("/window");
    clickFromKoreanIphone(code);
    // One second past the window is the smallest miss the clock can express here, as it counts
    // whole seconds.
    advance(window_ + std::chrono::seconds(1));
    EXPECT_EQ(open(deviceInfo()).body, (json::value{{"matched", false}}));

    // The click was not used up by the miss: a fresh click inside the window matches.
    clickFromKoreanIphone(code);
    // The second click is now exactly window_ old and must still match, so the limit is inclusive.
    // The first click is by now twice the window plus one second old, which is why the id below
    // must be that of click 1.
    advance(window_);
    auto r = open(deviceInfo());
    EXPECT_EQ(r.body.at("matched"), true) << r.text;
    EXPECT_EQ(r.body.at("link_click_id"), json::value(clickId(1)));
    // The earlier miss was stored as install 0, so the matching launch is install 1.
    EXPECT_EQ(state().at("installs").as_array().at(1).at("matchedBy"), "device");
}

TEST_F(EmulatorMatchingTest, DeviceMatchNeedsTheSameOsLanguageAndHintedModel) {
    struct Case {
        const char* name;
        ClickHints click;
        std::string language;
        std::string model;
        bool matches;
    };
    const std::string iphoneAgent =
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15";
    // The hints are filled in the order user agent, Accept-Language, os, model, language. In "hint
    // beats headers" the headers say Android and en but the hints say ios and KO; the launch's
    // ko-KR still matches, so the region and the letter case of a language are ignored. In rows
    // with an empty model the launch's "x" is never held against the click.
    const std::vector<Case> cases = {
        {"browser headers alone", {iphoneAgent, "ko-KR,ko;q=0.9", "", "", ""}, "ko_KR", "x", true},
        {"hint beats headers", {"Android 14", "en", "ios", "", "KO"}, "ko-KR", "x", true},
        {"other language", {iphoneAgent, "ja-JP", "", "", ""}, "ko_KR", "x", false},
        {"other os", {"Mozilla/5.0 (Linux; Android 14)", "ko-KR", "", "", ""}, "ko_KR", "x", false},
        {"unknown os", {"curl/8.0", "ko-KR", "", "", ""}, "ko_KR", "x", false},
        {"no language", {iphoneAgent, "", "", "", ""}, "ko_KR", "x", false},
        {"hinted model agrees",
         {iphoneAgent, "ko", "", "iPhone15,2", ""},
         "ko",
         "iPhone15,2",
         true},
        {"hinted model differs",
         {iphoneAgent, "ko", "", "iPhone15,2", ""},
         "ko",
         "iPhone14,5",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app per case keeps the cases from matching one another's clicks.
        const std::string key = std::string("case-") + c.name;
        EmulatorOptions options;
        options.apiKeys = {key};
        // The lambda keeps its own copy of now_ and loads it at every call, so this emulator runs
        // on the fixture's count of seconds and not on the system clock.
        options.clock = [t = now_] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(t->load()));
        };
        Emulator emulator(options);
        ASSERT_TRUE(emulator.start());
        auto code = emulator.createLinkDirect("/case");
        ASSERT_TRUE(emulator.click(code, c.click));
        httplib::Client client("127.0.0.1", emulator.port());
        json::object body{{"device_info", deviceInfo(c.language, c.model)},
                          {"is_first_launch", true}};
        auto res = client.Post("/v1/open", {{"X-API-Key", key}}, json::serialize(body),
                               "application/json");
        // A failed ASSERT leaves the whole test, so the rows after it are not run, whereas a wrong
        // match below is only recorded and the loop goes on.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json::parse(res->body).at("matched"), c.matches) << res->body;
    }
}

// The os a click records (from a page hint or the browser's User-Agent) and the os a launch
// names agree however either side spells their case.
TEST_F(EmulatorMatchingTest, OsNamesMatchWithoutRegardToCase) {
    struct Case {
        const char* name;
        ClickHints click;
        std::string launchOs;
        bool matches;
    };
    const std::string linuxFirefox =
        "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
    const std::string windowsChrome =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0";
    // Two rows go beyond letter case: blanks around a hinted name are dropped, and macOS and Mac
    // OS X count as one os. The last two rows keep the language equal, so the differing os alone
    // must cause the miss.
    const std::vector<Case> cases = {
        {"linux browser, Linux app", {linuxFirefox, "ko-KR,ko;q=0.9", "", "", ""}, "Linux", true},
        {"linux browser, LINUX app", {linuxFirefox, "ko", "", "", ""}, "LINUX", true},
        {"windows browser, windows app", {windowsChrome, "ko", "", "", ""}, "windows", true},
        {"hint IOS, app iOS", {"", "ko", "IOS", "", ""}, "iOS", true},
        {"hint with blanks", {"", "ko", " Linux ", "", ""}, "linux", true},
        {"hint macOS, app Mac OS X", {"", "ko", "macOS", "", ""}, "Mac OS X", true},
        // Case is all that is forgiven: another os is another device.
        {"linux browser, iOS app", {linuxFirefox, "ko", "", "", ""}, "iOS", false},
        {"windows browser, Linux app", {windowsChrome, "ko", "", "", ""}, "Linux", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("os-") + c.name;
        EmulatorOptions options;
        options.apiKeys = {key};
        Emulator emulator(options);
        ASSERT_TRUE(emulator.start());
        auto code = emulator.createLinkDirect("/case");
        ASSERT_TRUE(emulator.click(code, c.click));
        // Language agrees with the click in every row and no model is hinted, which leaves the os,
        // overwritten on the next line, to decide the result.
        auto info = deviceInfo("ko_KR");
        info["os"] = c.launchOs;
        httplib::Client client("127.0.0.1", emulator.port());
        json::object body{{"device_info", info}, {"is_first_launch", true}};
        auto res = client.Post("/v1/open", {{"X-API-Key", key}}, json::serialize(body),
                               "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json::parse(res->body).at("matched"), c.matches) << res->body;
    }
}

// The whole desktop story through the library: a click in a Linux desktop browser, then the
// app's first launch. Described as the phone it is not ("iOS", the default), the app misses
// the click and its line says what it sent; described truthfully, it gets the link.
TEST_F(EmulatorMatchingTest, ADesktopAppsFirstLaunchMatchesItsBrowserClickWhenItNamesItsOs) {
    // The library reads the locale from the environment; the click's browser speaks Korean.
    nimbrel::test::ScopedEnv env;
    env.set("LC_ALL", "ko_KR.UTF-8");

    // The first pass leaves its click unclaimed, so the second pass finds two Linux clicks. Both
    // links have the same path and data, so the checks hold whichever one is matched.
    for (const std::string osName : {"", "Linux"}) {
        SCOPED_TRACE(osName.empty() ? "default os" : osName);
        ClickHints browser;
        browser.userAgent =
            "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
        browser.acceptLanguage = "ko-KR,ko;q=0.9,en-US;q=0.8";
        auto code = emulator_->createLinkDirect("/desktop/welcome", {{"from", "browser"}});
        ASSERT_TRUE(emulator_->click(code, browser));

        nimbrel::test::LineCapture lines;
        nimbrel::RunLoop loop;
        // Each pass gets its own store file, store-.sqlite and then store-Linux.sqlite. With a
        // shared file the second pass would start from what the first had saved and might not
        // count as a first launch.
        SdkOptions options = nimbrel::test::testSdkOptions(
            loop, dir_.file("store-" + osName + ".sqlite"), emulator_->url());
        options.host.logHandler = lines.handler();
        options.host.osName = osName;
        auto sdk = Sdk::create(options);
        std::optional<DeepLinkData> got;
        // Registered before configure, so that a receiver is in place before the launch can bring
        // its link.
        sdk->onDeferredDeepLink([&](const DeepLinkData& link) { got = link; });
        sdk->configure(kKey);

        if (osName.empty()) {
            // The prefix ends in a blank after iOS, so the os name is compared as a whole word and
            // not merely as the start of a longer one.
            const std::string miss = "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음 (os: iOS ";
            ASSERT_TRUE(loop.runUntil([&] { return lines.countStartingWith(miss) == 1; },
                                      std::chrono::seconds(10)))
                << nimbrel::test::joined(lines.lines());
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }, std::chrono::seconds(10)))
                << nimbrel::test::joined(lines.lines());
            EXPECT_EQ(got->path(), "/desktop/welcome");
            EXPECT_EQ(got->params(), (StringMap{{"from", "browser"}}));
            EXPECT_EQ(state().at("installs").as_array().back().at("matchedBy"), "device");
        }
    }
}

TEST_F(EmulatorMatchingTest, AClickMatchesOneInstallOnly) {
    auto code = emulator_->createLinkDirect("/once");
    auto fp = clickFromKoreanIphone(code);
    EXPECT_EQ(open(deviceInfo(), fp).body.at("matched"), true);
    // Neither the same fp nor the same kind of device gets it a second time.
    EXPECT_EQ(open(deviceInfo(), fp).body, (json::value{{"matched", false}}));
    // Sent without an fp, this launch can only go by device, and the one click of that kind is
    // already taken.
    EXPECT_EQ(open(deviceInfo()).body, (json::value{{"matched", false}}));
    auto clicks = state().at("clicks").as_array();
    // The click still names install 1 after two more launches, so a later miss does not overwrite
    // its owner.
    EXPECT_EQ(clicks.at(0).at("install"), 1);
}

// The launches carry identical device info and no fp, so the one click suits all of them. Choosing
// a click and marking it as taken must happen as one step, or two launches could both be told they
// matched.
TEST_F(EmulatorMatchingTest, ConcurrentFirstLaunchesShareOutOneClick) {
    auto code = emulator_->createLinkDirect("/race");
    clickFromKoreanIphone(code);
    constexpr int kLaunches = 8;
    std::atomic<int> matched{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i) {
        threads.emplace_back([&] {
            // Every thread has its own client and so its own connection; a shared client would put
            // the requests in line and take away the overlap the test is after.
            httplib::Client client("127.0.0.1", emulator_->port());
            json::object body{{"device_info", deviceInfo()}, {"is_first_launch", true}};
            auto res = client.Post("/v1/open", {{"X-API-Key", kKey}}, json::serialize(body),
                                   "application/json");
            // Failures are only counted here, and the comparison of answered with kLaunches after
            // the joins is what reports a launch that got no proper answer.
            if (res && res->status == 200) {
                ++answered;
                if (json::parse(res->body).at("matched") == true) {
                    ++matched;
                }
            }
        });
    }
    // The threads refer to the counters and the fixture by reference, so they must all have ended
    // before the totals are read and the test returns.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(answered.load(), kLaunches);
    EXPECT_EQ(matched.load(), 1);
}

TEST_F(EmulatorMatchingTest, UnknownFpFallsBackToTheDevice) {
    auto code = emulator_->createLinkDirect("/fallback");
    clickFromKoreanIphone(code);
    // This fp has the right form, 32 hex digits, but belongs to no click, so the lookup by fp
    // comes up empty and the device match takes over.
    auto r = open(deviceInfo(), std::string("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(r.body.at("matched"), true) << r.text;
    EXPECT_EQ(state().at("installs").as_array().at(0).at("matchedBy"), "device");
}

TEST_F(EmulatorMatchingTest, NoMatchAcrossAppsOrForLaterLaunches) {
    auto code = emulator_->createLinkDirect("/mine");
    auto fp = clickFromKoreanIphone(code);
    // The fp and the device would both fit, but the click belongs to another app's link, and the
    // key decides which clicks are considered at all.
    EXPECT_EQ(open(deviceInfo(), fp, true, kOtherKey).body.at("matched"), false);
    // Here the key is the right one and only the first-launch flag is false, which must be enough
    // to prevent a match.
    EXPECT_EQ(open(deviceInfo(), fp, false).body.at("matched"), false);
    // Both launches were recorded, and the click is still there for the real first launch.
    EXPECT_EQ(state().at("installs").as_array().size(), 2u);
    EXPECT_EQ(open(deviceInfo(), fp).body.at("matched"), true);
}

}  // namespace
}  // namespace nimbrel::emulator::test
