// How the library behaves towards a host that misbehaves or does things in an unusual order:
// callbacks and dispatchers that throw or lose steps, lifecycle calls from odd threads or too
// early, a store that stops taking writes, and the batch timer as configure() wires it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "SdkFixture.hpp"
#include "events/StoredLaunch.hpp"
#include "support/Events.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

using Result = NimbrelSDK::FlushResult;

constexpr const char* kMatched =
    R"({"matched":true,"deeplink_path":"/products/42","deeplink_data":{"ref":"mail"}})";

UserActivity webLink(const std::string& code) {
    return {std::string(NSUserActivityTypeBrowsingWeb), "https://l.example/c/" + code};
}

class HostBehaviour : public SdkFixture {
  protected:
    void SetUp() override { service.script("/v1/resolve", {answer(200, kMatched)}); }

    // The host's own main loop: its steps run inside the host's frame, so an exception that a
    // step lets out reaches the host (here it is counted) instead of the RunLoop's own catch.
    MainDispatcher countingDispatcher() {
        return [inner = loop.dispatcher(), escaped = escaped](std::function<void()> step) {
            inner([step = std::move(step), escaped] {
                try {
                    step();
                } catch (...) {
                    ++*escaped;
                }
            });
        };
    }

    std::shared_ptr<Sdk> makeCountingSdk(const std::string& ownStore = {}) {
        return makeSdk(ownStore, [this](SdkOptions& options) {
            options.host.mainThreadDispatcher = countingDispatcher();
        });
    }

    // Every event name that reached the service, in arrival order.
    std::vector<std::string> deliveredNames() const { return deliveredEventNames(service); }

    // What a new launch over the store file would find pending, read on a connection of its own.
    std::vector<std::string> storedNames(const std::string& path = {}) {
        auto store = KeyValueStore::open(path.empty() ? storePath() : path);
        auto names = namesOf(storedEvents(store));
        store->close();
        return names;
    }

    static std::vector<std::string> shortCodesOf(const std::vector<EventPayload>& events) {
        std::vector<std::string> codes;
        for (const auto& e : events) {
            if (e.eventName == "app.deeplink" && e.eventData) {
                codes.push_back(e.eventData->at("short_code"));
            }
        }
        return codes;
    }

    std::shared_ptr<std::atomic<int>> escaped = std::make_shared<std::atomic<int>>(0);
};

// ---------------------------------------------------------------------------------------------
// Application callbacks that throw.

struct Thrower {
    const char* name;
    std::function<void()> raise;
};

const std::vector<Thrower>& throwers() {
    static const std::vector<Thrower> all = {
        {"std::exception", [] { throw std::runtime_error("app bug"); }},
        {"not an std::exception", [] { throw 42; }},
    };
    return all;
}

// The open is recorded although the application's handler failed, and the next link still
// reaches it: one bad callback costs nothing but itself.
TEST_F(HostBehaviour, AThrowingLinkCallbackStillRecordsTheOpenAndTheNextLinkArrives) {
    for (const auto& thrower : throwers()) {
        SCOPED_TRACE(thrower.name);
        TempDir own;
        escaped->store(0);
        auto sdk = makeCountingSdk(own.file("store.sqlite"));
        std::vector<std::string> seen;
        sdk->onDeepLink([&](const DeepLinkData& link) {
            seen.push_back(link.shortCode().value_or("?"));
            thrower.raise();
        });
        sdk->configure("key");
        auto tracker = sdk->eventTracker();
        for (std::string code : {"One", "Two"}) {
            ASSERT_TRUE(sdk->handleUniversalLink(webLink(code)));
            ASSERT_TRUE(pump([&] {
                return shortCodesOf(tracker->queuedEvents()).size() == (code == "One" ? 1u : 2u);
            })) << "app.deeplink for "
                << code << " was not recorded";
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"One", "Two"}));
        EXPECT_EQ(shortCodesOf(tracker->queuedEvents()), (std::vector<std::string>{"One", "Two"}));
        EXPECT_EQ(escaped->load(), 0) << "an exception reached the host's main loop";
        EXPECT_EQ(sdk->flush(10s), Result::delivered);
        sdk->shutdown(1s);
    }
}

// A link resolved before any callback is held; the callback that takes it over throws.
TEST_F(HostBehaviour, AThrowingCallbackThatTakesAHeldLinkLetsNothingOut) {
    auto sdk = makeCountingSdk();
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleUniversalLink(webLink("Held")));
    ASSERT_TRUE(pump([&] { return sdk->heldResults() == 1; }));
    int calls = 0;
    sdk->onDeepLink([&](const DeepLinkData&) {
        ++calls;
        throw std::runtime_error("app bug");
    });
    ASSERT_TRUE(pump([&] { return calls == 1; }));
    EXPECT_EQ(sdk->heldResults(), 0) << "a throwing callback still took the link";
    ASSERT_TRUE(sdk->handleURL("app:///c/Next"));
    ASSERT_TRUE(pump([&] { return calls == 2; }));
    EXPECT_EQ(escaped->load(), 0);
}

TEST_F(HostBehaviour, AThrowingDeferredCallbackLetsNothingOutAndTheLibraryGoesOn) {
    service.script(
        "/v1/open",
        {answer(200, R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{}})")});
    auto sdk = makeCountingSdk();
    int calls = 0;
    sdk->onDeferredDeepLink([&](const DeepLinkData&) {
        ++calls;
        throw std::runtime_error("app bug");
    });
    sdk->configure("key");
    ASSERT_TRUE(pump([&] { return calls == 1; }));
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(escaped->load(), 0);
    sdk->track("after", std::nullopt);
    EXPECT_EQ(sdk->flush(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "after"}));
}

// The completion is the application's code too: what it throws must stay inside the library,
// as it does for the link callbacks, and not unwind into the host's loop.
TEST_F(HostBehaviour, AThrowingLinkCompletionLetsNothingOutIntoTheHostLoop) {
    service.script("/api/links", {answer(200, R"({"shortUrl":"https://n.example/c/S"})")});
    auto sdk = makeCountingSdk();
    sdk->configure("key");
    int calls = 0;
    for (int i = 0; i < 2; ++i) {
        sdk->createLink("/p", std::nullopt, std::nullopt, [&](std::string, std::error_code) {
            ++calls;
            throw std::runtime_error("app bug");
        });
    }
    ASSERT_TRUE(pump([&] { return calls == 2; }));
    EXPECT_EQ(escaped->load(), 0);
}

// ---------------------------------------------------------------------------------------------
// A host dispatcher that throws or loses steps: no main thread at all.

struct LostMainThread {
    const char* name;
    MainDispatcher dispatcher;
};

void PrintTo(const LostMainThread& lost, std::ostream* out) {
    *out << lost.name;
}

struct ByName {
    std::string operator()(const testing::TestParamInfo<LostMainThread>& param) const {
        return param.param.name;
    }
};

class WithoutMainThread : public HostBehaviour, public testing::WithParamInterface<LostMainThread> {
  protected:
    std::shared_ptr<Sdk> makeLostSdk() {
        return makeSdk({}, [](SdkOptions& options) {
            options.host.mainThreadDispatcher = GetParam().dispatcher;
        });
    }
};

// Nothing the library needs for recording, delivering, storing or creating links runs on the
// main thread, so all of it goes on, and nothing waits for a step that never runs.
TEST_P(WithoutMainThread, RecordingDeliveryLinksAndShutdownStillWork) {
    service.script("/api/links", {answer(200, R"({"shortUrl":"https://n.example/c/S"})")});
    auto sdk = makeLostSdk();
    sdk->onDeepLink([](const DeepLinkData&) {});
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    EXPECT_EQ(sdk->flush(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "a"}));

    // A plain link: a universal one's app.deeplink is the next test's business.
    EXPECT_TRUE(sdk->handleURL("app:///c/Lost"));
    EXPECT_TRUE(service.waitForRequests(1, 10s, "/v1/resolve"));
    auto link = sdk->createLink("/p", std::nullopt, std::nullopt);
    ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(link.get(), "https://n.example/c/S");

    sdk->track("b", std::nullopt);
    sdk->applicationDidEnterBackground();  // stores before it returns, main thread or not
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(sdk->shutdown(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "a", "b"}));
}

// The open of a universal link is the service's attribution record; it must not depend on the
// host's loop taking the callback's step.
TEST_P(WithoutMainThread, AUniversalLinkIsStillRecorded) {
    auto sdk = makeLostSdk();
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleUniversalLink(webLink("Lost")));
    auto tracker = sdk->eventTracker();
    EXPECT_TRUE(waitUntil([&] { return !shortCodesOf(tracker->queuedEvents()).empty(); }));
    EXPECT_EQ(shortCodesOf(tracker->queuedEvents()), std::vector<std::string>{"Lost"});
}

INSTANTIATE_TEST_SUITE_P(Table, WithoutMainThread,
                         testing::Values(LostMainThread{"throws",
                                                        [](std::function<void()>) {
                                                            throw std::runtime_error(
                                                                "the host's loop has ended");
                                                        }},
                                         LostMainThread{"drops", [](std::function<void()>) {}}),
                         ByName{});

// ---------------------------------------------------------------------------------------------
// applicationDidEnterBackground() at odd moments.

// A lifecycle hook may fire before the application got to configure(): it must be harmless,
// from the main thread or any other, and must not keep a later move from delivering.
TEST_F(HostBehaviour, BackgroundMovesBeforeConfigureAreHarmless) {
    auto sdk = makeSdk();
    sdk->applicationDidEnterBackground();
    std::thread other([&] { sdk->applicationDidEnterBackground(); });
    other.join();
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{});
    EXPECT_TRUE(service.requests().empty());

    sdk->configure("key");
    sdk->track("later", std::nullopt);
    std::thread again([&] { sdk->applicationDidEnterBackground(); });
    again.join();
    ASSERT_TRUE(pump([&] { return deliveredNames().size() == 2; }));
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "later"}));
}

// Hosts call the hook from their lifecycle thread. Whatever was recorded before a call is in
// the store when that call returns; the delivery itself follows on the main thread.
TEST_F(HostBehaviour, BackgroundMovesFromOtherThreadsStoreOnReturnThenDeliverEverythingOnce) {
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(lines.waitForStart(kNoMatchStart));

    // Under a full batch in all, so that no delivery starts before the main thread runs.
    constexpr int kThreads = 4;
    constexpr int kEach = 24;
    std::vector<std::vector<std::string>> missing(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string> mine;
            for (int i = 0; i < kEach; ++i) {
                mine.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
                sdk->track(mine.back(), std::nullopt);
            }
            sdk->applicationDidEnterBackground();
            // Read on a connection of this thread's own, before the main thread ran anything.
            auto stored = storedNames();
            std::set<std::string> have(stored.begin(), stored.end());
            for (const auto& name : mine) {
                if (!have.count(name)) {
                    missing[static_cast<std::size_t>(t)].push_back(name);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(missing[static_cast<std::size_t>(t)], std::vector<std::string>{})
            << "thread " << t << ": not stored when its call returned";
    }

    const std::size_t total = 1 + kThreads * kEach;
    ASSERT_TRUE(pump([&] { return deliveredNames().size() >= total; }, 20s));
    auto names = deliveredNames();
    EXPECT_EQ(names.size(), total);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), total)
        << "an event was delivered twice";
    EXPECT_EQ(sdk->shutdown(5s), Result::delivered);
    EXPECT_TRUE(storedNames().empty());
}

// ---------------------------------------------------------------------------------------------
// A store that stops taking writes after it opened well.

class FailingStore : public HostBehaviour {
  protected:
    std::shared_ptr<Sdk> makeQuickRetrySdk() {
        return makeSdk({}, [](SdkOptions& options) {
            options.tracker.writeDelay = 10ms;
            options.tracker.writeRetry = 50ms;
        });
    }

    // Another connection takes the write lock, as a second process or a backup tool would. The
    // library's own transactions hold it for moments: it is taken once they let it go.
    void lockStore() {
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &other_), SQLITE_OK);
        sqlite3_busy_timeout(other_, 10000);
        ASSERT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void unlockStore() {
        sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other_);
        other_ = nullptr;
    }
    void TearDown() override {
        if (other_) {
            unlockStore();
        }
    }

    static constexpr const char* kStoreErrorStart = "[Nimbrel] ERROR: 저장소 접근 실패: ";
    sqlite3* other_ = nullptr;
};

// With the service away, every event has to reach the store. While the store refuses writes
// they stay in memory (recording never waits), the failure is said once, and they are written
// as soon as the store takes writes again: the next launch sends them all, once.
TEST_F(FailingStore, EventsWaitInMemoryWithOneLineAndAreStoredOnceItIsFree) {
    service.stop();
    auto sdk = makeQuickRetrySdk();
    sdk->configure("key");
    ASSERT_TRUE(waitUntil([&] {
        return StoredLaunch::hasLaunched(*sdk->storage()->store());
    }));  // app.install stored
    lockStore();

    for (const char* name : {"a", "b", "c"}) {
        sdk->track(name, std::nullopt);
    }
    sdk->applicationDidEnterBackground();  // cannot store now: returns after its bound
    ASSERT_TRUE(lines.waitForStart(kStoreErrorStart, 20s)) << joined(lines.lines());
    EXPECT_EQ(namesOf(sdk->eventTracker()->queuedEvents()),
              (std::vector<std::string>{"app.install", "a", "b", "c"}));
    sdk->track("d", std::nullopt);  // recorded while the writer keeps failing

    unlockStore();
    // A store known to fail is not waited for: storeNow says so at once until the writer's
    // next try succeeds.
    ASSERT_TRUE(waitUntil(
        [&] { return sdk->eventTracker()->storeNow(std::chrono::steady_clock::now() + 1s); }));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"app.install", "a", "b", "c", "d"}));
    EXPECT_EQ(lines.countStartingWith(kStoreErrorStart), 1u) << joined(lines.lines());
    EXPECT_EQ(sdk->shutdown(200ms), Result::stored);

    service.start();
    auto next = makeSdk();
    next->configure("key");
    EXPECT_EQ(next->flush(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(),
              (std::vector<std::string>{"app.install", "a", "b", "c", "d", "app.open"}));
}

// Delivery does not need the store; but what was delivered while the store was locked must be
// written off once it is free, or the next launch would send it a second time.
TEST_F(FailingStore, WhatIsDeliveredWhileTheStoreIsLockedIsNotSentAgainNextLaunch) {
    auto sdk = makeQuickRetrySdk();
    sdk->configure("key");
    // The launch's own store work done: the install stored, the match's fp taken (its request
    // follows), the stored events read.
    ASSERT_TRUE(waitUntil([&] { return StoredLaunch::hasLaunched(*sdk->storage()->store()); }));
    ASSERT_TRUE(service.waitForRequests(1, 10s, "/v1/open"));
    sdk->eventTracker()->pendingCount();
    lockStore();
    sdk->track("while-locked", std::nullopt);
    EXPECT_EQ(sdk->flush(10s), Result::delivered);
    ASSERT_TRUE(lines.waitForStart(kStoreErrorStart, 20s)) << joined(lines.lines());
    unlockStore();
    ASSERT_TRUE(waitUntil(
        [&] { return sdk->eventTracker()->storeNow(std::chrono::steady_clock::now() + 1s); }));
    EXPECT_TRUE(storedNames().empty());
    sdk->shutdown(1s);

    auto next = makeSdk();
    next->configure("key");
    EXPECT_EQ(next->flush(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(),
              (std::vector<std::string>{"app.install", "while-locked", "app.open"}));
}

// ---------------------------------------------------------------------------------------------
// The batch timer as configure() starts it.

// The product's interval; every other test here runs with an hour so the timer stays out of
// the way, which is why the value itself is checked.
TEST(BatchInterval, TheProductDefaultIsThirtySeconds) {
    EXPECT_EQ(SdkOptions{}.batchInterval, 30.0);
}

// configure() starts the timer with the interval it was given: a short one delivers on its own,
// tick after tick, while an instance beside it on the product's default has sent nothing yet.
TEST_F(HostBehaviour, ConfigureStartsTheBatchTimerWithTheGivenInterval) {
    TempDir other;
    auto byDefault = makeSdk(other.file("store.sqlite"), [](SdkOptions& options) {
        options.batchInterval = SdkOptions{}.batchInterval;
    });
    byDefault->configure("key");
    byDefault->track("default-timer", std::nullopt);

    auto quick = makeSdk({}, [](SdkOptions& options) { options.batchInterval = 0.05; });
    quick->configure("key");
    quick->track("first-tick", std::nullopt);
    auto delivered = [&](const std::string& name) {
        auto names = deliveredNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    ASSERT_TRUE(pump([&] { return delivered("first-tick"); }));
    quick->track("later-tick", std::nullopt);
    ASSERT_TRUE(pump([&] { return delivered("later-tick"); })) << "the timer repeats";

    EXPECT_FALSE(delivered("default-timer"));
    EXPECT_EQ(byDefault->eventTracker()->pendingCount(), 2u);  // app.install and its event
    EXPECT_EQ(byDefault->flush(10s), Result::delivered);
    quick->shutdown(1s);
    byDefault->shutdown(1s);
}

}  // namespace
}  // namespace nimbrel::test
