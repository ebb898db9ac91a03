// Consent that an earlier launch withdrew holds from a process's very first call on, before the
// store has been read for anything else.
#include <gtest/gtest.h>

#include "SdkFixture.hpp"
#include "events/EventJournal.hpp"
#include "events/StoredLaunch.hpp"

namespace nimbrel::test {
namespace {

class ConsentBehaviour : public SdkFixture {};

// A cold start by a link: the link is handed over before configure(), as the first call of the
// process. The stored "off" must already apply to it: no fp is captured or kept.
TEST_F(ConsentBehaviour, AnFpBeforeConfigureIsNotCapturedWhenAnEarlierLaunchWithdrewConsent) {
    {
        auto earlier = makeSdk();
        earlier->setTrackingEnabled(false);
        earlier->shutdown(std::chrono::milliseconds(0));
    }
    auto sdk = makeSdk();
    lines.clear();
    EXPECT_TRUE(sdk->handleURL("app:///c/Cold?fp=not-for-keeping"));  // held
    EXPECT_EQ(lines.countStartingWith("[Nimbrel] fp 파라미터 저장"), 0u) << joined(lines.lines());
    EXPECT_FALSE(sdk->storage()->loadFp());
    sdk->configure("key");
    EXPECT_TRUE(service.requests("/v1/open").empty());
}

// Withdrawn before configure(), with events an earlier launch left: none of them is delivered
// or found by a later launch, their rows go from the file, and events recorded once consent is
// back are numbered after them and delivered alone.
TEST_F(ConsentBehaviour, WithdrawnBeforeConfigureTheStoredEventsGoAndNoneIsSent) {
    auto rows = [&] {
        auto store = KeyValueStore::open(storePath());
        const std::int64_t n = EventJournal(store).storedRows();
        store->close();
        return n;
    };
    {
        auto store = KeyValueStore::open(storePath());
        storeEvents(store, threeEvents());
        storeEvents(store, {{std::nullopt, "later", std::nullopt, 2.0}});
        StoredLaunch::setHasLaunched(*store);
        store->close();
    }
    auto sdk = makeSdk();
    sdk->setTrackingEnabled(false);
    {
        auto store = KeyValueStore::open(storePath());
        EXPECT_TRUE(storedEvents(store).empty()) << "a later launch finds none of them";
        store->close();
    }
    EXPECT_TRUE(waitUntil([&] { return rows() == 0; })) << "their rows stayed in the file";

    sdk->configure("key");
    EXPECT_TRUE(sdk->eventTracker()->queuedEvents().empty());
    sdk->setTrackingEnabled(true);
    sdk->track("afresh", std::nullopt);
    EXPECT_EQ(sdk->flush(std::chrono::seconds(10)), NimbrelSDK::FlushResult::delivered);
    EXPECT_EQ(deliveredEventNames(service), (std::vector<std::string>{"afresh"}));
}

// Two processes of the app on one store (two instances here, each holding its own stream of
// the journal): consent withdrawn in one holds for the other too. What either has stored goes,
// and the other delivers nothing afterwards, though it still takes itself for consenting.
TEST_F(ConsentBehaviour, WithdrawnByAnotherProcessNothingIsDeliveredByEither) {
    service.setDefault(answer(503, "{}"));
    auto first = makeSdk();
    first->configure("key");
    first->track("before", std::nullopt);
    // Returns once its delivery round has failed: no request of it is left under way.
    ASSERT_EQ(first->flush(std::chrono::seconds(10)), NimbrelSDK::FlushResult::stored);

    auto second = makeSdk();
    second->configure("key");
    second->track("second's", std::nullopt);
    second->setTrackingEnabled(false);
    service.setDefault(answer(200, "{}"));
    service.clearRequests();

    first->track("after", std::nullopt);
    first->flush(std::chrono::seconds(5));
    second->flush(std::chrono::seconds(5));
    EXPECT_EQ(deliveredEventNames(service), std::vector<std::string>{});
    EXPECT_TRUE(first->eventTracker()->queuedEvents().empty());
    first->shutdown(std::chrono::seconds(1));
    second->shutdown(std::chrono::seconds(1));
    auto later = makeSdk();
    later->configure("key");  // takes both streams over
    EXPECT_TRUE(later->eventTracker()->queuedEvents().empty()) << "a later launch finds some";
}

}  // namespace
}  // namespace nimbrel::test
