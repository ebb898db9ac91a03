#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <pthread.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/NimbrelLog.hpp"
#include "support/LineCapture.hpp"

namespace nimbrel {
namespace {

using test::LineCapture;

struct LineCase {
    const char* name;
    LogLevel level;
    std::string message;
    std::string line;  // as the handler receives it; the console adds one line feed
};

const std::vector<LineCase> kLines = {
    {"empty info", LogLevel::info, "", "[Nimbrel] "},
    {"empty error", LogLevel::error, "", "[Nimbrel] ERROR: "},
    {"korean", LogLevel::info, "이미 초기화되었습니다", "[Nimbrel] 이미 초기화되었습니다"},
    {"korean error", LogLevel::error, "이벤트 전송 실패: 서버 오류",
     "[Nimbrel] ERROR: 이벤트 전송 실패: 서버 오류"},
    // One call is one line: a line feed in the message is shown, never written.
    {"line feed", LogLevel::info, "one\ntwo", "[Nimbrel] one\\ntwo"},
    {"forged", LogLevel::info, "URL 수신: x\r\n[Nimbrel] ERROR: forged",
     "[Nimbrel] URL 수신: x\\r\\n[Nimbrel] ERROR: forged"},
};

TEST(NimbrelLog, WithoutAHandlerWritesPrefixMessageAndOneLineFeedToStandardOutput) {
    for (const auto& c : kLines) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        NimbrelLog::write(c.level, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n");
    }
}

TEST(NimbrelLog, AHandlerReceivesTheSameLinesWithTheirLevelsAndNothingReachesTheConsole) {
    LineCapture capture;
    testing::internal::CaptureStdout();
    for (const auto& c : kLines) {
        NimbrelLog::write(c.level, c.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto got = capture.entries();
    ASSERT_EQ(got.size(), kLines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(kLines[i].name);
        EXPECT_EQ(got[i].level, kLines[i].level);
        EXPECT_EQ(got[i].text, kLines[i].line);
    }
}

TEST(NimbrelLog, TheMinimumLevelFiltersTheHandlerAndTheConsoleAlike) {
    LineCapture capture;
    NimbrelLog::setDestination(capture.handler(), LogLevel::error);
    NimbrelLog::info("hidden");
    NimbrelLog::error("shown");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Nimbrel] ERROR: shown"});

    NimbrelLog::setDestination(nullptr, LogLevel::error);
    testing::internal::CaptureStdout();
    NimbrelLog::info("hidden");
    NimbrelLog::error("shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Nimbrel] ERROR: shown\n");

    // Back to the console at every level.
    NimbrelLog::setDestination(nullptr, LogLevel::info);
    testing::internal::CaptureStdout();
    NimbrelLog::info("again");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Nimbrel] again\n");
}

TEST(NimbrelLog, AHandlerThatThrowsCostsOnlyItsLine) {
    std::atomic<int> calls{0};
    NimbrelLog::setDestination(
        [&](LogLevel, std::string_view) {
            ++calls;
            throw std::runtime_error("host logger broke");
        },
        LogLevel::info);
    EXPECT_NO_THROW(NimbrelLog::info("a"));
    EXPECT_NO_THROW(NimbrelLog::error("b"));
    EXPECT_EQ(calls, 2);
    NimbrelLog::setDestination(nullptr, LogLevel::info);
}

// A handler that makes the library write a line (it calls an operation that logs) must not
// recurse into itself; that line goes to the console.
TEST(NimbrelLog, ALineWrittenFromInsideTheHandlerGoesToTheConsole) {
    LineCapture capture;
    auto inner = capture.handler();
    NimbrelLog::setDestination(
        [inner](LogLevel level, std::string_view line) {
            inner(level, line);
            NimbrelLog::error("from the handler");
        },
        LogLevel::info);
    testing::internal::CaptureStdout();
    NimbrelLog::info("outer");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Nimbrel] ERROR: from the handler\n");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Nimbrel] outer"});
}

TEST(NimbrelLog, LinesFromManyThreadsNeverMix) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Long enough that a line written in pieces would interleave.
            std::string body(2000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                NimbrelLog::info(body);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::string line;
    int lines = 0;
    while (std::getline(out, line)) {
        ++lines;
        ASSERT_EQ(line.size(), 10u + 2000u);
        ASSERT_EQ(line.substr(0, 10), "[Nimbrel] ");
        EXPECT_EQ(std::set<char>(line.begin() + 10, line.end()).size(), 1u) << "mixed line";
    }
    EXPECT_EQ(lines, 8 * 50);
}

// The destination may be replaced while other threads write: each line reaches one of the two
// handlers whole, and nothing is lost or torn.
TEST(NimbrelLog, ReplacingTheDestinationWhileThreadsWriteLosesNoLine) {
    LineCapture first;
    LineCapture second;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                NimbrelLog::info("line");
            }
        });
    }
    std::thread switcher([&] {
        for (int i = 0; !stop; ++i) {
            NimbrelLog::setDestination(i % 2 ? first.handler() : second.handler(), LogLevel::info);
        }
    });
    for (auto& w : writers) {
        w.join();
    }
    stop = true;
    switcher.join();
    EXPECT_EQ(first.count("[Nimbrel] line") + second.count("[Nimbrel] line"), 4u * 500u);
    NimbrelLog::setDestination(nullptr, LogLevel::info);
}

// A host whose standard output is a pipe that nobody reads any more must survive a line; a
// host that blocks SIGPIPE itself keeps the one it had pending, and gets none from the library.
TEST(NimbrelLog, AClosedPipeOnStandardOutputDoesNotEndTheProcess) {
    struct Case {
        const char* name;
        bool hostBlocks;
        bool hostHasOnePending;
    };
    for (const Case& k : {Case{"default disposition", false, false},
                          Case{"blocked by the host, none pending", true, false},
                          Case{"blocked by the host, one pending", true, true}}) {
        SCOPED_TRACE(k.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // no reader anywhere: a write raises SIGPIPE
        pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            if (k.hostBlocks) {
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            }
            if (k.hostHasOnePending) {
                pthread_kill(pthread_self(), SIGPIPE);
            }
            NimbrelLog::info("nobody reads this");
            NimbrelLog::error("nor this");
            sigset_t pending;
            sigpending(&pending);
            ::_exit(sigismember(&pending, SIGPIPE) == 1 ? 3 : 0);
        }
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), k.hostHasOnePending ? 3 : 0)
            << "3: a SIGPIPE is pending after the lines";
    }
}

}  // namespace
}  // namespace nimbrel
