// Consent that an earlier launch withdrew holds from a process's very first call on, before the
// store has been read for anything else.
#include <gtest/gtest.h>

#include "SdkFixture.hpp"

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

}  // namespace
}  // namespace nimbrel::test
