// A C host whose dispatcher discards the steps it is given instead of running them: the
// library's part of each step still happens (a universal link's "app.deeplink" is recorded and
// delivered), the application's callback does not run, and no step is leaked (the sanitizer
// builds fail the host on a leak).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/json.hpp>

#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

TEST(CApiDiscardedSteps, StillRecordTheUniversalLinkAndLeakNothing) {
    LoopbackService service;
    service.script("/v1/open", {answer(200, R"({"matched":false})")});
    service.script("/v1/resolve",
                   {answer(200, R"({"matched":true,"deeplink_path":"/product/1"})")});
    TempDir dir;

    ChildProcess host({NIMBREL_DISCARDING_HOST, dir.file("store.sqlite"), service.url(),
                       "https://links.example/c/Ab3"});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.waitForExit(60s)) << host.output();
    EXPECT_TRUE(host.exitedWith(0)) << host.describeStatus() << "\n" << host.output();

    const auto names = deliveredEventNames(service);
    EXPECT_EQ(std::count(names.begin(), names.end(), "app.deeplink"), 1) << host.output();
    ASSERT_EQ(service.requests("/v1/resolve").size(), 1u);
    EXPECT_EQ(boost::json::parse(service.requests("/v1/resolve")[0].body),
              boost::json::parse(R"({"short_code":"Ab3"})"));
}

}  // namespace
}  // namespace nimbrel::test
