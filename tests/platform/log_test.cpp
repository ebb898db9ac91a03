/*
 * Checks the exact bytes the logger puts on standard output, that concurrent lines stay whole, and
 * that a broken pipe does not kill the process. The first two tests read the output through
 * GoogleTest's capture; the last forks, so a fatal signal would end only the child and show in its
 * wait status.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/NimbrelLog.hpp"

namespace nimbrel {
namespace {

struct LineCase {
    const char* name;
    bool error;
    std::string message;
    std::string written;
};

TEST(NimbrelLog, WritesPrefixMessageAndOneLineFeedByteForByte) {
    const std::vector<LineCase> cases = {
        {"empty info", false, "", "[Nimbrel] \n"},
        {"empty error", true, "", "[Nimbrel] ERROR: \n"},
        {"korean", false, "이미 초기화되었습니다", "[Nimbrel] 이미 초기화되었습니다\n"},
        {"korean error", true, "이벤트 전송 실패: 서버 오류",
         "[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류\n"},
        // Not escaped and not re-prefixed: the second physical line has no prefix.
        {"line feed", false, "one\ntwo", "[Nimbrel] one\ntwo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        if (c.error) {
            NimbrelLog::error(c.message);
        } else {
            NimbrelLog::info(c.message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.written);
    }
}

TEST(NimbrelLog, LinesFromManyThreadsNeverMix) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // starting.
        threads.emplace_back([t] {
            // Long enough that a line written in pieces would interleave.
            std::string body(2000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                NimbrelLog::info(body);
            }
        });
    }
    // Every writer must finish before the capture is read, or its remaining lines would be missed.
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::string line;
    int lines = 0;
    while (std::getline(out, line)) {
        ++lines;
        // Ten bytes of "[Nimbrel] " plus the 2000-byte body. This stops the test on a short line,
        // before the prefix and iterator arithmetic below rely on that length.
        ASSERT_EQ(line.size(), 10u + 2000u);
        ASSERT_EQ(line.substr(0, 10), "[Nimbrel] ");
        // Each thread repeats one letter of its own, so a second distinct character means two
        // bodies were joined.
        EXPECT_EQ(std::set<char>(line.begin() + 10, line.end()).size(), 1u) << "mixed line";
    }
    EXPECT_EQ(lines, 8 * 50);
}

// A host whose standard output is a pipe that nobody reads any more must survive a line.
TEST(NimbrelLog, AClosedPipeOnStandardOutputDoesNotEndTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // no reader anywhere: a write raises SIGPIPE
    // Forked after the read end is closed, so neither process holds a reader.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // SIGPIPE is back at its default action, which would terminate the child during a write;
        // reaching the exit with status 0 shows that both calls returned.
        NimbrelLog::info("nobody reads this");
        NimbrelLog::error("nor this");
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbrel
