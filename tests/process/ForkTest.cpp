// A child forked without exec (Python's multiprocessing, a server, a shell) holds nothing of
// the library of its parent: its exit does nothing, its calls find the library not configured
// (one line, once), and it keeps none of the parent's descriptors, so the parent's stream of
// the journal is taken over by the next launch as soon as the parent is gone, child or not.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotConfigured = "[Nimbrel] ERROR: SDK가 초기화되지 않았습니다";

std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct StormCase {
    const char* name;
    const char* kind;  // what each child does before it exits
};

class ForkedChildren : public testing::TestWithParam<StormCase> {
  protected:
    TempDir dir;
    LoopbackService service;
};

// Twenty children forked at random moments of a parent that records from three threads while
// its deliveries go out. Each ends at once by itself; the parent delivers everything after.
TEST_P(ForkedChildren, EndByThemselvesAndCallNothingOfTheParents) {
    constexpr int kChildren = 20;
    ChildProcess parent({NIMBREL_FORK_CHILD, "storm", dir.file("store.sqlite"), service.url(),
                         GetParam().kind, std::to_string(kChildren)});
    ASSERT_TRUE(parent.started());
    ASSERT_TRUE(parent.waitForExit(120s)) << parent.output();
    ASSERT_TRUE(parent.exitedWith(0)) << parent.describeStatus();

    std::map<std::string, std::vector<std::string>> lines;  // each child's library lines
    std::vector<std::string> ends;
    std::map<std::string, std::string> flushes;
    for (const auto& line : linesOf(parent.output())) {
        std::istringstream words(line);
        std::string word;
        std::string pid;
        words >> word >> pid;
        if (word == "CHILD") {
            ends.push_back(line);
            lines[pid];  // a child that wrote no line has none
        } else if (word == "LINE") {
            lines[pid].push_back(line.substr(word.size() + pid.size() + 2));
        } else if (word == "FLUSHED") {
            std::getline(words >> std::ws, flushes[pid]);
        }
    }
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(kChildren)) << parent.output();
    for (const auto& end : ends) {
        std::istringstream words(end);
        std::string word;
        std::string pid;
        std::string how;
        words >> word >> pid >> how;
        EXPECT_EQ(end, "CHILD " + pid + " exit 0");
        const std::string kind = GetParam().kind;
        if (kind == "exit") {
            EXPECT_TRUE(lines[pid].empty()) << end;
        } else {
            // Refused as in a process that is not configured: one line, however many calls.
            EXPECT_EQ(lines[pid], std::vector<std::string>{kNotConfigured}) << end;
        }
        if (kind == "flush") {
            // notConfigured (4), at once: not the two seconds it was given.
            std::istringstream result(flushes[pid]);
            int code = -1;
            long ms = -1;
            result >> code >> ms;
            EXPECT_EQ(code, 4) << end;
            EXPECT_LT(ms, 1000) << end;
        }
    }
    EXPECT_NE(parent.output().find("DELIVERED 1"), std::string::npos) << parent.output();
}

INSTANTIATE_TEST_SUITE_P(Storm, ForkedChildren,
                         testing::Values(StormCase{"ThatExit", "exit"},
                                         StormCase{"ThatFlush", "flush"},
                                         StormCase{"ThatTrack", "track"}),
                         RowName{});

// The parent is killed with its events stored and undelivered while its child sleeps: the
// next launch takes the parent's stream over and delivers its events, the child still alive.
TEST(ForkedChild, ThatSleepsHoldsNoneOfTheParentsEventsBack) {
    constexpr int kEvents = 300;
    TempDir dir;
    const std::string store = dir.file("store.sqlite");
    LoopbackService away;  // takes the parent's requests and never answers
    away.setDefault(action(Reply::Action::stallBeforeReply));
    ChildProcess parent(
        {NIMBREL_FORK_CHILD, "sleeper", store, away.url(), std::to_string(kEvents)});
    ASSERT_TRUE(parent.started());
    pid_t sleeper = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (parent.output().find("STORED") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !parent.poll()) {
        std::this_thread::sleep_for(5ms);
    }
    for (const auto& line : linesOf(parent.output())) {
        if (line.rfind("SLEEPER ", 0) == 0) {
            sleeper = static_cast<pid_t>(std::stol(line.substr(8)));
        }
    }
    ASSERT_GT(sleeper, 0) << parent.output();
    ASSERT_NE(parent.output().find("STORED"), std::string::npos) << parent.output();
    struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGKILL); }  // its parent is gone: whoever adopted it reaps it
    } reaper{sleeper};
    parent.kill();
    ASSERT_TRUE(parent.waitForExit(10s));

    LoopbackService service;
    ChildProcess next({NIMBREL_FORK_CHILD, "relaunch", store, service.url()});
    ASSERT_TRUE(next.waitForExit(60s)) << next.output();
    EXPECT_NE(next.output().find("DELIVERED 1"), std::string::npos) << next.output();
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the child still lives";
    const auto delivered = deliveredEventNames(service);
    const std::set<std::string> names(delivered.begin(), delivered.end());
    int kept = 0;
    for (int i = 0; i < kEvents; ++i) {
        kept += names.count("kept-" + std::to_string(i)) > 0 ? 1 : 0;
    }
    EXPECT_EQ(kept, kEvents) << next.output();
}

}  // namespace
}  // namespace nimbrel::test
