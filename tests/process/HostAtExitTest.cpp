// A host's own objects may be gone by the time the library's exit hook runs: a function-local
// static built after configure() is destroyed before it. From the hook on, the library calls
// nothing of the host, so such a host exits cleanly (under AddressSanitizer too: a late call
// into the destroyed object is a double free there).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

struct HostAtExitCase {
    const char* name;
    const char* mode;  // what of the host is a static built after configure()
};

class HostAtExit : public testing::TestWithParam<HostAtExitCase> {
  protected:
    TempDir dir;
    LoopbackService service;
};

// Every request stays unanswered, so the hook finds a delivery, a link resolution and a link
// creation under way and fails them; each failure used to write a line or post a step. The
// logger built by configure's own line went before the hook, and a pool thread's line reached
// it, in about one run in five. Twenty runs each.
TEST_P(HostAtExit, ReturningFromMainWhileTheLibraryWorksCallsNothingOfTheHost) {
    service.setDefault(action(Reply::Action::stallBeforeReply));
    for (int run = 0; run < 20; ++run) {
        ChildProcess child(
            {NIMBREL_HOST_AT_EXIT_CHILD, GetParam().mode,
             dir.file(std::string(GetParam().mode) + std::to_string(run) + ".sqlite"),
             service.url()});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitForExit(30s)) << "run " << run << " did not end";
        EXPECT_TRUE(child.exitedWith(0)) << "run " << run << ": " << child.describeStatus();
        EXPECT_NE(child.output().find("RETURNING"), std::string::npos) << child.output();
        EXPECT_EQ(child.output().find("LATE"), std::string::npos) << child.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Statics, HostAtExit,
                         testing::Values(HostAtExitCase{"LogHandlersLogger", "logger"},
                                         HostAtExitCase{"DispatchersQueue", "dispatcher"},
                                         HostAtExitCase{"LoggerBuiltByConfigure", "at-once"}),
                         RowName{});

}  // namespace
}  // namespace nimbrel::test
