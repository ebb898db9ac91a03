/*
 * Drives flush, shutdown and tracking consent end to end against a service on the loopback
 * interface. A test usually scripts the service's replies, configures an SDK, records events, and
 * then compares the returned result with the two places an event can end up: the requests the
 * service received and the store on disk. Replies are scripted before configure(), because
 * configuring already records an event and starts traffic. Expected lists therefore begin with
 * "app.install" on a first launch, though no test tracks it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "SdkFixture.hpp"
#include "events/StoredLaunch.hpp"
#include "support/Events.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Result = NimbrelSDK::FlushResult;

// The tests look these lines up in the captured output, so a change of wording in the SDK has to
// be made here too.
constexpr const char* kShutDownLine = "[Nimbrel] ERROR: SDK가 종료되었습니다";
constexpr const char* kNotConfiguredLine = "[Nimbrel] ERROR: SDK가 초기화되지 않았습니다";

// flush() and shutdown() against the loopback service, and consent.
class Lifecycle : public SdkFixture {
  protected:
    // Every event name that reached the service, in arrival order.
    std::vector<std::string> deliveredNames() const { return deliveredEventNames(service); }

    // Reads through a store handle of its own, so it reports what was written to disk and not what
    // an SDK object still holds in memory. The handle is closed before returning because a test
    // may go on to make another SDK.
    std::vector<std::string> storedNames() {
        auto store = KeyValueStore::open(storePath());
        auto names = namesOf(storedEvents(store));
        store->close();
        return names;
    }

    static Reply stalled() { return action(Reply::Action::stallBeforeReply); }
};

TEST_F(Lifecycle, FlushReturnsOnceEverythingRecordedBeforeItIsDelivered) {
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    sdk->track("b", StringMap{{"k", "v"}});
    EXPECT_EQ(sdk->flush(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "a", "b"}));
    EXPECT_EQ(sdk->flush(10s), Result::delivered) << "nothing left is delivered too";
    // Still three: the second flush had nothing to send and did not send the earlier events again.
    EXPECT_EQ(deliveredNames().size(), 3u);
}

TEST_F(Lifecycle, AFlushThatTimesOutLeavesEverythingStored) {
    service.script("/v1/events/batch", {stalled()});
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sdk->flush(300ms), Result::stored);
    // The lower bound shows that flush used its whole timeout before settling for stored.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"app.install", "a"}));
}

TEST_F(Lifecycle, AFlushTheServiceRefusesEndsStoredWithoutWaitingOutItsTimeout) {
    service.script("/v1/events/batch", {answer(503, "")});
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sdk->flush(60s), Result::stored);
    // Half the timeout: a flush that waited out its 60 s would fail here, while retries still have
    // ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"app.install", "a"}));
}

// The main thread is the test's thread: a flush from a callback there must not need it.
TEST_F(Lifecycle, FlushFromACallbackOnTheMainThreadDoesNotDeadlock) {
    service.script("/v1/resolve", {answer(200, R"({"matched":true,"deeplink_path":"/p"})")});
    auto sdk = makeSdk();
    // Empty until the callback has run, which is what pump() waits for below.
    std::optional<Result> fromCallback;
    sdk->onDeepLink([&](const DeepLinkData&) {
        sdk->track("in-callback", std::nullopt);
        fromCallback = sdk->flush(10s);
    });
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleURL("app:///c/CODE"));
    // Longer than the flush's 10 s, so a flush that merely times out still sets the result and
    // fails on its value in the next check.
    ASSERT_TRUE(pump([&] { return fromCallback.has_value(); }, 20s));
    EXPECT_EQ(*fromCallback, Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "in-callback"}));
}

TEST_F(Lifecycle, FlushAndShutdownBeforeConfigureAreRefused) {
    auto sdk = makeSdk();
    EXPECT_EQ(sdk->flush(1s), Result::notConfigured);
    EXPECT_TRUE(lines.contains(kNotConfiguredLine));
    // The result speaks of the events only. The shutdown itself takes effect even when refused as
    // not configured, which is why configure() below is turned away.
    EXPECT_EQ(sdk->shutdown(1s), Result::notConfigured);
    // Shut down is shut down: a description taken now would never be used.
    EXPECT_FALSE(sdk->describeHost(HostDescription{}));
    sdk->configure("key");
    EXPECT_TRUE(lines.contains(kShutDownLine));
    EXPECT_FALSE(sdk->isConfigured());
}

TEST_F(Lifecycle, AfterShutdownEveryCallIsRefusedWithALine) {
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("last", std::nullopt);
    EXPECT_EQ(sdk->shutdown(10s), Result::delivered);
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "last"}));
    // Drops the lines written so far, so that the count below covers only the calls made after the
    // shutdown.
    lines.clear();

    sdk->track("late", std::nullopt);
    EXPECT_FALSE(sdk->handleURL("app:///c/CODE"));
    EXPECT_EQ(sdk->flush(1s), Result::notConfigured);
    EXPECT_EQ(sdk->shutdown(1s), Result::notConfigured) << "a second shutdown";
    sdk->applicationDidEnterBackground();
    sdk->configure("key");
    // One line each from track, handleURL, flush, the second shutdown,
    // applicationDidEnterBackground and configure. A call added above this check changes the
    // number.
    EXPECT_EQ(lines.count(kShutDownLine), 6u);
    auto link = sdk->createLink("/p", std::nullopt, std::nullopt);
    // createLink has no result to refuse with at once, so the refusal comes out of the returned
    // future as an exception.
    EXPECT_THROW(link.get(), std::system_error);
    // Scenario: no request within 200 ms.
    EXPECT_TRUE(noRequestWithin(200ms)) << "something was sent after the shutdown";
    EXPECT_EQ(deliveredNames().size(), 2u);
}

TEST_F(Lifecycle, ShutdownWithTheServiceGoneStoresEverythingForTheNextLaunch) {
    // Stopped before configure(), so not even "app.install" can get out.
    service.stop();
    auto sdk = makeSdk();
    sdk->configure("key");
    sdk->track("a", std::nullopt);
    EXPECT_EQ(sdk->shutdown(200ms), Result::stored);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"app.install", "a"}));

    service.start();
    auto next = makeSdk();
    next->configure("key");
    EXPECT_EQ(next->flush(10s), Result::delivered);
    // The stored events go first, in their old order. The second launch over the same store adds
    // "app.open", not another "app.install".
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"app.install", "a", "app.open"}));
}

// Application threads record while another thread flushes over and over: every event is
// delivered once, and a final flush leaves nothing behind.
TEST_F(Lifecycle, FlushRacingWithTrackLosesAndDuplicatesNothing) {
    auto sdk = makeSdk();
    sdk->configure("key");
    constexpr int kThreads = 3;
    constexpr int kEach = 400;
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            // The result is ignored: with so short a timeout a flush may well end as stored, and
            // the final flush collects what is left.
            sdk->flush(50ms);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Names such as "t1-37" are unique, so a repeated name can only be a repeated
                // delivery.
                sdk->track("t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Set only after the recording threads have ended, so the flushes overlap with all of the
    // recording.
    done = true;
    flusher.join();
    EXPECT_EQ(sdk->flush(20s), Result::delivered);
    auto names = deliveredNames();
    std::multiset<std::string> got(names.begin(), names.end());
    // 3 * 400 tracked events plus "app.install" make 1201. The total alone is not enough: one
    // event lost and another sent twice also gives 1201, but only 1200 distinct names, which the
    // next check catches.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), got.size())
        << "no event was delivered twice";
    EXPECT_EQ(sdk->shutdown(1s), Result::delivered);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(Lifecycle, WithoutConsentNothingIsRecordedSentOrKeptButLinksStillResolve) {
    service.script("/v1/events", {answer(503, "")});
    service.script("/v1/resolve", {answer(200, R"({"matched":true,"deeplink_path":"/p"})")});
    {
        auto first = makeSdk();
        first->handleURL("app:///c/A?fp=captured");
        first->configure("key");  // records app.install; its delivery fails, so it is stored
        // Forces the failed event onto disk first, otherwise the empty store checked below would
        // prove nothing.
        ASSERT_TRUE(first->eventTracker()->storeNow(std::chrono::steady_clock::now() + 10s));
        first->setTrackingEnabled(false);
        EXPECT_TRUE(first->eventTracker()->queuedEvents().empty());
        first->track("ignored", std::nullopt);
        EXPECT_TRUE(first->eventTracker()->queuedEvents().empty());
        first->shutdown(1s);
    }
    // The first SDK has gone out of scope by now, so this is what a later launch would find.
    EXPECT_TRUE(storedNames().empty()) << "the stored events went at once";
    {
        auto store = KeyValueStore::open(storePath());
        EXPECT_FALSE(store->string("com.nimbrel.sdk.pending_fp")) << "so did the fp";
        store->close();
    }

    // Kept across launches: a later launch records nothing, and a link still resolves.
    service.clearRequests();
    auto sdk = makeSdk();
    std::vector<std::string> paths;
    sdk->onDeepLink([&](const DeepLinkData& link) { paths.push_back(link.path()); });
    sdk->configure("key");
    ASSERT_TRUE(sdk->handleURL("app:///c/B?fp=not-kept"));
    ASSERT_TRUE(pump([&] { return paths.size() == 1; }));
    EXPECT_TRUE(sdk->eventTracker()->queuedEvents().empty()) << "no app.open either";
    // An empty queue counts as delivered, even though the events endpoint still answers 503.
    EXPECT_EQ(sdk->flush(5s), Result::delivered);
    EXPECT_TRUE(deliveredNames().empty());
    EXPECT_FALSE(sdk->storage()->loadFp());

    // On again: it starts afresh.
    sdk->setTrackingEnabled(true);
    sdk->track("afresh", std::nullopt);
    // Lifts the 503 scripted at the top, without which this flush would end as stored.
    service.resetScripts();
    EXPECT_EQ(sdk->flush(10s), Result::delivered);
    // Neither "ignored" nor an "app.open" for this launch is made up for once consent is given.
    EXPECT_EQ(deliveredNames(), (std::vector<std::string>{"afresh"}));
}

TEST_F(Lifecycle, AFirstLaunchWithoutConsentAsksForNoMatch) {
    auto sdk = makeSdk();
    // Comes before configure(), which is where a first launch would otherwise ask for its match.
    sdk->setTrackingEnabled(false);
    sdk->configure("key");
    // The launch is marked in the store even without consent, so turning tracking on later does
    // not make the next start look like a first one.
    EXPECT_TRUE(pump([&] { return StoredLaunch::hasLaunched(*sdk->storage()->store()); }))
        << "and it is not a first launch again";
    // Scenario: no match is asked for within 300 ms.
    EXPECT_TRUE(noRequestWithin(300ms, "/v1/open"));
    EXPECT_TRUE(service.requests("/v1/open").empty());
}

}  // namespace
}  // namespace nimbrel::test
