// The public entry points on the process-wide instance: describeHost() and its refusals, and
// NimbrelSDK never throwing at the host. The instance can be described and configured once per
// process, so every test runs its story in a fresh process of this program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "events/StoredLaunch.hpp"
#include "nimbrel/Host.hpp"
#include "nimbrel/NimbrelSDK.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LineCapture.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

using Result = NimbrelSDK::FlushResult;

constexpr const char* kRefusedLine =
    "[Nimbrel] ERROR: 호스트 설명은 SDK를 사용하기 전에 한 번만 할 수 있습니다";
constexpr const char* kMatched = R"({"matched":true,"deeplink_path":"/p","deeplink_data":{}})";

// Runs `story` in a new process of this test program (gtest re-runs this test there and only
// this statement), so the process-wide instance is untouched when it starts. The story's
// failures are collected there, printed to its standard error and turned into its exit code;
// gtest shows that output here when the code is not 0.
void inFreshProcess(const std::function<void()>& story) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::TestPartResultArray results;
            {
                testing::ScopedFakeTestPartResultReporter reporter(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                story();
            }
            int failures = 0;
            for (int i = 0; i < results.size(); ++i) {
                const auto& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    ++failures;
                    std::fprintf(stderr, "%s:%d: %s\n",
                                 result.file_name() ? result.file_name() : "?",
                                 result.line_number(), result.message());
                }
            }
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(failures == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A full description of a host on this thread's loop, talking to `service`.
HostDescription described(RunLoop& loop, const LineCapture& lines, const LoopbackService& service,
                          const std::string& storePath) {
    HostDescription host;
    host.mainThreadDispatcher = loop.dispatcher();
    host.logHandler = lines.handler();
    host.storePath = storePath;
    host.serviceBaseURL = service.url();
    return host;
}

// Every link resolves, every first launch matches and every link creation succeeds.
void answerEverything(LoopbackService& service) {
    service.script("/v1/resolve", {answer(200, kMatched)});
    service.script("/v1/open", {answer(200, kMatched)});
    service.script("/api/links", {answer(200, R"({"shortUrl":"https://n/c/S"})")});
}

// The default store goes under a temp folder of the story's own.
void useTempDataHome(const TempDir& dir) {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// describeHost()

// Every member of the description is the one the library then works with: its lines, its
// store, its service, its platform names and screen, its main thread.
TEST(PublicDescribeHost, TheDescriptionIsWhatTheLibraryWorksWith) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        service.script("/v1/resolve", {answer(200, kMatched)});
        RunLoop loop;
        LineCapture lines;
        const std::string store = dir.file("deep/folder/store.sqlite");
        HostDescription host = described(loop, lines, service, store);
        host.osName = "Linux";
        host.osVersion = "6.1-test";
        host.model = "test-rig";
        host.screenWidth = 1920;
        host.screenHeight = 1080;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(describeHost(std::move(host)));

        auto& sdk = NimbrelSDK::shared();
        std::vector<std::thread::id> callbackThreads;
        sdk.onDeepLink(
            [&](const DeepLinkData&) { callbackThreads.push_back(std::this_thread::get_id()); });
        sdk.configure("public-key-1234");
        EXPECT_TRUE(std::filesystem::exists(store));
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        const auto open = service.requests("/v1/open").at(0);
        EXPECT_EQ(open.header("X-API-Key"), "public-key-1234");
        const auto device = boost::json::parse(open.body).at("device_info").as_object();
        EXPECT_EQ(device.at("os"), "Linux");
        EXPECT_EQ(device.at("os_version"), "6.1-test");
        EXPECT_EQ(device.at("device_model"), "test-rig");
        EXPECT_EQ(device.at("screen_width"), 1920);
        EXPECT_EQ(device.at("screen_height"), 1080);

        EXPECT_TRUE(
            sdk.handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), "https://l/c/Q"}));
        EXPECT_TRUE(loop.runUntil([&] { return !callbackThreads.empty(); }, 10s));
        EXPECT_EQ(callbackThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
        EXPECT_EQ(sdk.shutdown(10s), Result::delivered);

        EXPECT_TRUE(lines.contains("[Nimbrel] SDK 초기화 완료 (apiKey: public-k...)"))
            << joined(lines.lines());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a line missed the handler";
    });
}

// The first description stays: a second one changes neither where the lines go nor the store.
TEST(PublicDescribeHost, ASecondDescriptionIsRefusedAndChangesNothing) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        RunLoop loop;
        LineCapture first;
        LineCapture second;
        ASSERT_TRUE(describeHost(described(loop, first, service, dir.file("first.sqlite"))));
        first.clear();
        EXPECT_FALSE(describeHost(described(loop, second, service, dir.file("second.sqlite"))));
        EXPECT_EQ(first.lines(), std::vector<std::string>{kRefusedLine});

        NimbrelSDK::shared().configure("key");
        EXPECT_TRUE(std::filesystem::exists(dir.file("first.sqlite")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("second.sqlite")));
        EXPECT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
        NimbrelSDK::shared().shutdown(5s);
        EXPECT_EQ(second.lines(), std::vector<std::string>{});
    });
}

// Which first calls use the library up (the store or the main thread) and so refuse a later
// description, and which leave it open.
struct FirstCall {
    const char* name;
    std::function<void(NimbrelSDK&, const LogHandler& lines)> call;
    bool describable;  // whether describeHost() is still taken after it
};

void PrintTo(const FirstCall& c, std::ostream* out) {
    *out << c.name;
}

struct ByName {
    std::string operator()(const testing::TestParamInfo<FirstCall>& param) const {
        return param.param.name;
    }
};

class PublicDescribeHostAfter : public testing::TestWithParam<FirstCall> {};

TEST_P(PublicDescribeHostAfter, AFirstCall) {
    const FirstCall& first = GetParam();
    inFreshProcess([&first] {
        TempDir home;
        useTempDataHome(home);
        {
            // The default store of an installation that launched before without consent, so
            // that a configure() on the defaults sends nothing anywhere.
            auto store = KeyValueStore::open(KeyValueStore::defaultPath());
            StoredLaunch::setHasLaunched(*store);
            StoredLaunch::setTrackingEnabled(*store, false);
            store->close();
        }
        LineCapture hosts;  // for the description below; made first, so `lines` takes the lines
        LineCapture lines;
        auto& sdk = NimbrelSDK::shared();
        first.call(sdk, lines.handler());

        TempDir dir;
        LoopbackService service;
        RunLoop loop;
        const std::string store = dir.file("store.sqlite");
        lines.clear();
        const bool taken = describeHost(described(loop, hosts, service, store));
        EXPECT_EQ(taken, first.describable);
        if (!first.describable) {
            EXPECT_EQ(lines.lines(), std::vector<std::string>{kRefusedLine});
            EXPECT_EQ(hosts.lines(), std::vector<std::string>{}) << "the refused handler was used";
            sdk.shutdown(5s);
            return;
        }
        // Taken in full: configure() runs on the described store, service and main thread.
        EXPECT_EQ(lines.lines(), std::vector<std::string>{});
        sdk.configure("key");
        EXPECT_TRUE(std::filesystem::exists(store));
        EXPECT_TRUE(service.waitForRequests(1, 10s, "/v1/open")) << "not the described service";
        EXPECT_EQ(sdk.shutdown(10s), Result::delivered);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicDescribeHostAfter,
    testing::Values(
        FirstCall{"configure", [](NimbrelSDK& sdk, const LogHandler&) { sdk.configure("key"); },
                  false},
        FirstCall{"linkWithFp",
                  [](NimbrelSDK& sdk, const LogHandler&) { sdk.handleURL("app:///c/A?fp=x"); },
                  false},
        FirstCall{"createLinkWithCompletion",
                  [](NimbrelSDK& sdk, const LogHandler&) {
                      sdk.createLink("/p", std::nullopt, std::nullopt,
                                     [](std::string, std::error_code) {});
                  },
                  false},
        FirstCall{"background",
                  [](NimbrelSDK& sdk, const LogHandler&) { sdk.applicationDidEnterBackground(); },
                  false},
        FirstCall{"setTrackingEnabled",
                  [](NimbrelSDK& sdk, const LogHandler&) { sdk.setTrackingEnabled(true); }, false},
        FirstCall{"describeHost",
                  [](NimbrelSDK&, const LogHandler& lines) {
                      HostDescription host;
                      host.logHandler = lines;
                      describeHost(std::move(host));
                  },
                  false},
        FirstCall{"onDeepLink", [](NimbrelSDK& sdk, const LogHandler&) { sdk.onDeepLink(nullptr); },
                  true},
        FirstCall{"onDeferredDeepLink",
                  [](NimbrelSDK& sdk, const LogHandler&) {
                      sdk.onDeferredDeepLink([](const DeepLinkData&) {});
                  },
                  true},
        FirstCall{"linkWithoutFp",
                  [](NimbrelSDK& sdk, const LogHandler&) { sdk.handleURL("app:///c/A"); }, true},
        FirstCall{"track",
                  [](NimbrelSDK& sdk, const LogHandler&) { sdk.track("early", std::nullopt); },
                  true},
        FirstCall{"createLinkFuture",
                  [](NimbrelSDK& sdk, const LogHandler&) {
                      auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
                      EXPECT_THROW(link.get(), std::system_error);
                  },
                  true},
        FirstCall{"flush", [](NimbrelSDK& sdk, const LogHandler&) { sdk.flush(100ms); }, true}),
    ByName{});

// The description's values are not checked, they are used: a service address that is no URL
// fails each request with invalidURL and nothing else.
TEST(PublicDescribeHost, AServiceAddressThatIsNoUrlFailsEachRequestNotTheLibrary) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        RunLoop loop;
        LineCapture lines;
        HostDescription host = described(loop, lines, service, dir.file("store.sqlite"));
        host.serviceBaseURL = "not a url";
        ASSERT_TRUE(describeHost(std::move(host)));
        auto& sdk = NimbrelSDK::shared();
        sdk.configure("key");
        auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
        ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
        try {
            link.get();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), NetworkError::invalidURL) << e.code().message();
        }
        sdk.track("kept", std::nullopt);
        EXPECT_EQ(sdk.shutdown(2s), Result::stored);
        EXPECT_TRUE(service.requests().empty());
    });
}

// ---------------------------------------------------------------------------------------------
// A refused key.

struct RefusalCase {
    const char* name;
    int status;        // what the service answers every request
    bool saysRefused;  // whether the refusal line comes
};

class PublicRefusedKey : public testing::TestWithParam<RefusalCase> {};

// The deferred match, a delivery and a link creation all answered the same way: a 401 or 403
// says once per process that the key was refused, with the status and the key's shown start;
// the failures' own lines come as before. Another failure says nothing of the key.
TEST_P(PublicRefusedKey, IsSaidOncePerProcessWithTheStatusAndTheKeysStart) {
    const RefusalCase& row = GetParam();
    inFreshProcess([&row] {
        TempDir dir;
        LoopbackService service;
        service.setDefault(answer(row.status));
        RunLoop loop;
        LineCapture lines;
        ASSERT_TRUE(describeHost(described(loop, lines, service, dir.file("store.sqlite"))));
        auto& sdk = NimbrelSDK::shared();
        sdk.configure("wrong-key-1234");
        for (int i = 0; i < 100; ++i) {
            sdk.track("refused-" + std::to_string(i));
        }
        auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
        // Every first attempt has its answer, and the match's second one too.
        ASSERT_TRUE(service.waitForRequests(2, 10s, "/v1/open"));
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/api/links"));
        ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/events/batch"));
        const std::string refused = "[Nimbrel] ERROR: 서비스가 API 키를 거부했습니다 (HTTP " +
                                    std::to_string(row.status) + ", apiKey: wrong-ke...)";
        if (row.saysRefused) {
            EXPECT_TRUE(lines.waitFor(refused)) << joined(lines.lines());
        }
        ASSERT_EQ(link.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(lines.waitFor("[Nimbrel] ERROR: 디퍼드 매칭 실패: 서버 오류", 20s))
            << joined(lines.lines());
        EXPECT_EQ(lines.countStartingWith("[Nimbrel] ERROR: 서비스가 API 키를"),
                  row.saysRefused ? 1u : 0u)
            << joined(lines.lines());
        sdk.shutdown(100ms);
    });
}

INSTANTIATE_TEST_SUITE_P(Statuses, PublicRefusedKey,
                         testing::Values(RefusalCase{"Unauthorized", 401, true},
                                         RefusalCase{"Forbidden", 403, true},
                                         RefusalCase{"ServerFailure", 500, false}),
                         RowName{});

// ---------------------------------------------------------------------------------------------
// NimbrelSDK never throws.

// Before configure() every entry point gives its fallback (or calls back with the error) and
// throws nothing; after shutdown() the same holds.
TEST(PublicNeverThrows, EveryEntryPointBeforeConfigureAndAfterShutdown) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        RunLoop loop;
        LineCapture lines;
        ASSERT_TRUE(describeHost(described(loop, lines, service, dir.file("store.sqlite"))));
        auto& sdk = NimbrelSDK::shared();
        for (const char* moment : {"before configure", "after shutdown"}) {
            SCOPED_TRACE(moment);
            std::optional<std::error_code> completed;
            EXPECT_NO_THROW(sdk.onDeepLink([](const DeepLinkData&) {}));
            EXPECT_NO_THROW(sdk.onDeferredDeepLink([](const DeepLinkData&) {}));
            // Before configure a link is held for it; after shutdown it is refused.
            const bool held = std::string_view(moment) == "before configure";
            EXPECT_EQ(sdk.handleURL("app:///c/A"), held);
            EXPECT_EQ(sdk.handleUniversalLink(
                          {std::string(NSUserActivityTypeBrowsingWeb), "https://l/c/A"}),
                      held);
            EXPECT_NO_THROW(sdk.track("early", NimbrelSDK::StringMap{{"k", "v"}}));
            EXPECT_EQ(sdk.flush(100ms), Result::notConfigured);
            EXPECT_NO_THROW(sdk.applicationDidEnterBackground());
            std::future<std::string> link;
            EXPECT_NO_THROW(link = sdk.createLink("/p", std::nullopt, std::nullopt));
            ASSERT_EQ(link.wait_for(5s), std::future_status::ready);
            try {
                link.get();
                ADD_FAILURE() << "no error";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), NimbrelSDK::CreateLinkError::notConfigured);
            }
            EXPECT_NO_THROW(sdk.createLink("/p", std::nullopt, std::nullopt,
                                           [&](std::string url, std::error_code error) {
                                               EXPECT_EQ(url, "");
                                               completed = error;
                                           }));
            EXPECT_TRUE(loop.runUntil([&] { return completed.has_value(); }, 5s));
            EXPECT_EQ(completed, std::error_code(NimbrelSDK::CreateLinkError::notConfigured));
            EXPECT_EQ(sdk.shutdown(100ms), Result::notConfigured);
        }
        EXPECT_NO_THROW(sdk.configure("too-late"));
        EXPECT_NO_THROW(sdk.setTrackingEnabled(false));
        EXPECT_TRUE(service.requests().empty());
    });
}

// The host's own pieces throw: the log handler on every line, the callbacks on every call. The
// entry points still return normally and the library does its work.
TEST(PublicNeverThrows, WhenTheHostsHandlerAndCallbacksThrow) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        answerEverything(service);
        RunLoop loop;
        LineCapture unused;
        HostDescription host = described(loop, unused, service, dir.file("store.sqlite"));
        auto thrown = std::make_shared<std::atomic<int>>(0);
        host.logHandler = [thrown](LogLevel, std::string_view) {
            ++*thrown;
            throw std::runtime_error("logger down");
        };
        ASSERT_TRUE(describeHost(std::move(host)));
        auto& sdk = NimbrelSDK::shared();
        int links = 0;
        int deferred = 0;
        int completions = 0;
        EXPECT_NO_THROW(sdk.onDeepLink([&](const DeepLinkData&) {
            ++links;
            throw std::runtime_error("app bug");
        }));
        EXPECT_NO_THROW(sdk.onDeferredDeepLink([&](const DeepLinkData&) {
            ++deferred;
            throw 7;
        }));
        EXPECT_NO_THROW(sdk.configure("key"));
        EXPECT_TRUE(
            sdk.handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), "https://l/c/A"}));
        EXPECT_NO_THROW(
            sdk.createLink("/p", std::nullopt, std::nullopt, [&](std::string, std::error_code) {
                ++completions;
                throw std::runtime_error("app bug");
            }));
        EXPECT_NO_THROW(sdk.track("a", std::nullopt));
        // The loop catches what a step lets out; the library's part goes on regardless.
        EXPECT_TRUE(
            loop.runUntil([&] { return links == 1 && deferred == 1 && completions == 1; }, 10s));
        EXPECT_NO_THROW(sdk.applicationDidEnterBackground());
        EXPECT_EQ(sdk.flush(10s), Result::delivered);
        EXPECT_EQ(sdk.shutdown(10s), Result::delivered);
        EXPECT_GT(thrown->load(), 0);
    });
}

// The application's callback throws, each time it is called: one error line per throw names it
// and the exception's text (escaped as all outside text), the exception never reaches the
// host's loop (a queue of the test's own that lets anything through), and the library goes on:
// every callback is called again, every link's open is recorded and delivered.
struct ThrowingCallbackCase {
    const char* name;
    const char* callback;  // which one throws: "onDeepLink", "onDeferredDeepLink", "createLink"
    std::function<void()> exception;
    const char* line;
    int throws;  // how often the story calls it
};

void PrintTo(const ThrowingCallbackCase& row, std::ostream* out) {
    *out << row.name;
}

class PublicThrowingCallback : public testing::TestWithParam<ThrowingCallbackCase> {};

TEST_P(PublicThrowingCallback, CostsOneLineThatNamesItAndTheLibraryGoesOn) {
    inFreshProcess([] {
        const auto& row = GetParam();
        TempDir dir;
        LoopbackService service;
        answerEverything(service);
        RunLoop unused;
        LineCapture lines;
        HostDescription host = described(unused, lines, service, dir.file("store.sqlite"));
        // The host's own loop, which runs each step bare: what a step let out would reach it.
        std::mutex mutex;
        std::deque<std::function<void()>> steps;
        host.mainThreadDispatcher = [&](std::function<void()> step) {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back(std::move(step));
        };
        auto runUntil = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                std::function<void()> step;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!steps.empty()) {
                        step = std::move(steps.front());
                        steps.pop_front();
                    }
                }
                if (step) {
                    step();
                } else {
                    std::this_thread::sleep_for(1ms);  // polling the host's queue
                }
            }
            return done();
        };
        ASSERT_TRUE(describeHost(std::move(host)));

        auto& sdk = NimbrelSDK::shared();
        int links = 0;
        int deferred = 0;
        int completions = 0;
        auto called = [&](const char* callback, int& count) {
            ++count;
            if (std::string_view(callback) == row.callback) {
                row.exception();
            }
        };
        sdk.onDeepLink([&](const DeepLinkData&) { called("onDeepLink", links); });
        sdk.onDeferredDeepLink(
            [&](const DeepLinkData&) { called("onDeferredDeepLink", deferred); });
        sdk.configure("key");
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(sdk.handleUniversalLink(
                {std::string(NSUserActivityTypeBrowsingWeb), "https://l/c/A" + std::to_string(i)}));
            sdk.createLink("/p", std::nullopt, std::nullopt, [&](std::string, std::error_code) {
                called("createLink", completions);
            });
        }
        EXPECT_NO_THROW(EXPECT_TRUE(runUntil([&] {
            return links == 2 && deferred == 1 && completions == 2 &&
                   lines.count(row.line) == static_cast<std::size_t>(row.throws);
        })));
        EXPECT_EQ(lines.count(row.line), static_cast<std::size_t>(row.throws))
            << joined(lines.lines());

        // Each link's open was recorded after its callback, and goes out.
        EXPECT_EQ(sdk.flush(10s), Result::delivered);
        std::size_t opens = 0;
        for (const auto& request : service.requests()) {
            for (std::size_t at = 0;
                 (at = request.body.find("app.deeplink", at)) != std::string::npos; ++at) {
                ++opens;
            }
        }
        EXPECT_EQ(opens, 2u);
        EXPECT_EQ(sdk.shutdown(10s), Result::delivered);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, PublicThrowingCallback,
    testing::Values(
        ThrowingCallbackCase{"onDeepLink, a std::exception", "onDeepLink",
                             [] { throw std::runtime_error("boom\n[Nimbrel] ERROR: forged"); },
                             "[Nimbrel] ERROR: onDeepLink 콜백에서 예외가 발생했습니다: "
                             "boom\\n[Nimbrel] ERROR: forged",
                             2},
        ThrowingCallbackCase{"onDeferredDeepLink, not a std::exception", "onDeferredDeepLink",
                             [] { throw 7; },
                             "[Nimbrel] ERROR: onDeferredDeepLink 콜백에서 예외가 발생했습니다", 1},
        ThrowingCallbackCase{
            "createLink's completion", "createLink", [] { throw std::logic_error("bad state"); },
            "[Nimbrel] ERROR: createLink 완료 콜백에서 예외가 발생했습니다: bad state", 2}),
    RowName{});

// A dispatcher that throws: no step ever reaches a main thread, and no entry point throws.
TEST(PublicNeverThrows, WhenTheHostsDispatcherThrows) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        service.script("/api/links", {answer(200, R"({"shortUrl":"https://n/c/S"})")});
        RunLoop loop;
        LineCapture lines;
        HostDescription host = described(loop, lines, service, dir.file("store.sqlite"));
        host.mainThreadDispatcher = [](std::function<void()>) {
            throw std::runtime_error("the host's loop has ended");
        };
        ASSERT_TRUE(describeHost(std::move(host)));
        auto& sdk = NimbrelSDK::shared();
        EXPECT_NO_THROW(sdk.configure("key"));
        EXPECT_TRUE(sdk.handleURL("app:///c/A?fp=f"));
        EXPECT_NO_THROW(sdk.track("a", std::nullopt));
        EXPECT_NO_THROW(
            sdk.createLink("/p", std::nullopt, std::nullopt, [](std::string, std::error_code) {}));
        auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
        ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(link.get(), "https://n/c/S");
        EXPECT_NO_THROW(sdk.applicationDidEnterBackground());
        EXPECT_EQ(sdk.shutdown(10s), Result::delivered);
    });
}

// The future form of createLink(): each way it can fail ends the future with a
// std::system_error carrying why (never another exception, never a future left waiting).
TEST(PublicNeverThrows, EveryCreateLinkFailureReachesTheFutureAsASystemError) {
    inFreshProcess([] {
        TempDir dir;
        LoopbackService service;
        RunLoop loop;
        LineCapture lines;
        ASSERT_TRUE(describeHost(described(loop, lines, service, dir.file("store.sqlite"))));
        auto& sdk = NimbrelSDK::shared();
        sdk.configure("key");

        // The error the future carried, or nothing when it held a URL.
        auto failureOf = [&]() -> std::optional<std::error_code> {
            auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
            if (link.wait_for(20s) != std::future_status::ready) {
                ADD_FAILURE() << "the future was never made ready";
                return std::nullopt;
            }
            try {
                link.get();
            } catch (const std::system_error& e) {
                return e.code();
            } catch (...) {
                ADD_FAILURE() << "not a std::system_error";
            }
            return std::nullopt;
        };

        struct Case {
            const char* name;
            Reply reply;
            std::error_code expected;  // empty: any error outside the library's own categories
        };
        const std::vector<Case> cases = {
            {"server error", answer(503, ""), NetworkError::serverError},
            {"no shortUrl", answer(200, R"({"short":"x"})"),
             NimbrelSDK::CreateLinkError::invalidResponse},
            {"not JSON", answer(200, "<html/>"), {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            service.script("/api/links", {c.reply});
            auto error = failureOf();
            ASSERT_TRUE(error.has_value());
            if (c.expected) {
                EXPECT_EQ(*error, c.expected) << error->message();
            } else {
                EXPECT_TRUE(*error);
                EXPECT_NE(error->category(), networkErrorCategory());
                EXPECT_NE(error->category(), createLinkErrorCategory());
            }
        }

        service.stop();  // a transport failure
        auto gone = failureOf();
        ASSERT_TRUE(gone.has_value());
        EXPECT_TRUE(*gone);
        EXPECT_NE(gone->category(), createLinkErrorCategory()) << gone->message();

        sdk.shutdown(100ms);
        auto late = failureOf();
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(*late, NimbrelSDK::CreateLinkError::notConfigured);
    });
}

// The shared instance through the public entry points: the host's handler and level take every
// line from then on, the refusal of a second description included.
TEST(SharedInstanceHost, DescribeHostSendsTheLinesToItsHandlerAtItsLevel) {
    inFreshProcess([] {
        LineCapture lines;
        HostDescription host;
        host.logHandler = lines.handler();
        host.minimumLogLevel = LogLevel::error;
        ASSERT_TRUE(describeHost(std::move(host)));
        testing::internal::CaptureStdout();
        NimbrelSDK::shared().track("early", std::nullopt);  // not configured: an error line
        EXPECT_FALSE(describeHost(HostDescription{}));
        EXPECT_TRUE(NimbrelSDK::shared().handleURL("app:///c/X"));  // held: info lines only
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{
                      "[Nimbrel] ERROR: SDK가 초기화되지 않았습니다",
                      "[Nimbrel] ERROR: 호스트 설명은 SDK를 사용하기 전에 한 번만 할 "
                      "수 있습니다",
                  }));
    });
}

// Its first use races in a fresh process, where it is really the first.
TEST(SharedInstance, IsOneInstanceAlsoWhenThreadsRaceForIt) {
    inFreshProcess([] {
        std::vector<NimbrelSDK*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] { seen[i] = &NimbrelSDK::shared(); });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (auto* instance : seen) {
            EXPECT_EQ(instance, &NimbrelSDK::shared());
        }
    });
}

}  // namespace
}  // namespace nimbrel::test
