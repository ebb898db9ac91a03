// What only a process shows: a host that ends normally at any moment of the library's work
// neither crashes nor loses a recorded event, and one killed at any moment loses nothing
// recorded a quarter of a second before the kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "platform/KeyValueStore.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// One run of the host program, nimbrel_exit_child.
class Child : public ChildProcess {
  public:
    Child(const std::string& mode, const std::string& store, const std::string& url, unsigned seed)
        : ChildProcess({NIMBREL_EXIT_CHILD, mode, store, url, std::to_string(seed)}) {}

    // Scenario: lets the program run for `lifetime`, reading what it writes meanwhile.
    void runFor(std::chrono::milliseconds lifetime) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < lifetime && !poll()) {
            std::this_thread::sleep_for(5ms);
        }
    }

    // The reports, oldest first: recordings returned per thread, and when.
    struct Report {
        long counts[3] = {0, 0, 0};
        long long at = 0;
    };
    std::vector<Report> reports() const {
        std::vector<Report> all;
        std::istringstream lines(output());
        std::string line;
        while (std::getline(lines, line)) {
            Report r;
            if (std::sscanf(line.c_str(), "S %ld %ld %ld %lld", &r.counts[0], &r.counts[1],
                            &r.counts[2], &r.at) == 4) {
                all.push_back(r);
            }
        }
        return all;
    }
};

class ProcessEnd : public testing::Test {
  protected:
    // Every event name that reached the service.
    std::set<std::string> delivered() const {
        auto names = deliveredEventNames(service);
        return {names.begin(), names.end()};
    }

    // The recordings a report counts that are neither delivered nor in the store.
    std::vector<std::string> lost(const Child::Report& report, unsigned seed,
                                  const std::string& store, const std::set<std::string>& sent) {
        auto kv = KeyValueStore::open(store);
        std::set<std::string> stored;
        for (const auto& e : storedEvents(kv)) {
            stored.insert(e.eventName);
        }
        kv->close();
        std::vector<std::string> missing;
        for (int t = 0; t < 3; ++t) {
            for (long i = 0; i < report.counts[t]; ++i) {
                std::string name =
                    "s" + std::to_string(seed) + "-t" + std::to_string(t) + "-" + std::to_string(i);
                if (!stored.count(name) && !sent.count(name)) {
                    missing.push_back(name);
                }
            }
        }
        return missing;
    }

    static unsigned baseSeed() {
        static const unsigned seed = std::random_device{}() % 1'000'000 * 1000;
        return seed;
    }

    void SetUp() override {
        // Sends stay open a moment, and link resolutions fail and wait to retry, so that runs
        // end with both under way.
        service.setDefault(answer(200, "{}", 3ms));
        service.script("/v1/resolve", {answer(503)});
    }

    TempDir dir;
    LoopbackService service;
};

// Each run ends on its own, at a random moment of its work and in a random way; a few run at
// once. Not one may crash, and every recording that returned before the end must be stored or
// delivered.
TEST_F(ProcessEnd, ANormalExitAtAnyMomentNeitherCrashesNorLosesAnEvent) {
    constexpr int kRuns = 300;
    constexpr int kAtOnce = 6;
    struct Run {
        unsigned seed;
        std::string store;
        std::unique_ptr<Child> child;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Run> running;
    std::vector<Run> finished;
    int next = 0;
    int crashes = 0;
    while (next < kRuns || !running.empty()) {
        while (next < kRuns && static_cast<int>(running.size()) < kAtOnce) {
            Run run{baseSeed() + static_cast<unsigned>(next),
                    dir.file("exit-" + std::to_string(next) + ".sqlite"), nullptr,
                    std::chrono::steady_clock::now()};
            run.child = std::make_unique<Child>("exit", run.store, service.url(), run.seed);
            ASSERT_TRUE(run.child->started());
            running.push_back(std::move(run));
            ++next;
        }
        for (auto it = running.begin(); it != running.end();) {
            if (it->child->poll()) {
                if (!it->child->exitedWith(0)) {
                    ++crashes;
                    ADD_FAILURE() << "seed " << it->seed << ": " << it->child->describeStatus();
                }
                finished.push_back(std::move(*it));
                it = running.erase(it);
            } else if (std::chrono::steady_clock::now() - it->started > 60s) {
                ADD_FAILURE() << "seed " << it->seed << " did not end";
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        // With no room for another run, until the next one ends (each has its own deadline
        // above).
        const bool room = next < kRuns && static_cast<int>(running.size()) < kAtOnce;
        if (!room && !running.empty()) {
            waitUntil(
                [&] {
                    return std::any_of(running.begin(), running.end(),
                                       [](const Run& run) { return run.child->poll(); });
                },
                1s);
        }
    }
    EXPECT_EQ(crashes, 0);

    auto sent = delivered();
    for (const Run& run : finished) {
        auto reports = run.child->reports();
        ASSERT_EQ(reports.size(), 1u) << "seed " << run.seed << " did not report";
        auto missing = lost(reports[0], run.seed, run.store, sent);
        EXPECT_TRUE(missing.empty()) << "seed " << run.seed << " lost " << missing.size()
                                     << " events, the first " << missing.front();
    }
}

// Killed at random moments: what was recorded 250 ms or more before the kill is stored or
// delivered.
TEST_F(ProcessEnd, AKillLosesNothingRecordedAQuarterSecondBefore) {
    constexpr int kRuns = 30;
    std::mt19937 rng(baseSeed());
    for (int run = 0; run < kRuns; ++run) {
        const unsigned seed = baseSeed() + 500'000 + static_cast<unsigned>(run);
        const std::string store = dir.file("kill-" + std::to_string(run) + ".sqlite");
        service.clearRequests();  // names are the run's own; only its deliveries matter
        Child child("run", store, service.url(), seed);
        ASSERT_TRUE(child.started());
        child.runFor(std::chrono::milliseconds(300 + rng() % 700));
        const long long killedAt = child.kill();
        ASSERT_TRUE(child.waitForExit(10s));
        ASSERT_TRUE(WIFSIGNALED(child.status())) << child.describeStatus();

        Child::Report due;
        for (const auto& report : child.reports()) {
            if (report.at <= killedAt - 250'000'000LL) {
                due = report;
            }
        }
        auto missing = lost(due, seed, store, delivered());
        EXPECT_TRUE(missing.empty()) << "seed " << seed << " lost " << missing.size()
                                     << " events, the first " << missing.front();
    }
}

}  // namespace
}  // namespace nimbrel::test
