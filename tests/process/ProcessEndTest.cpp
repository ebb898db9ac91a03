// What only a process shows: a host that ends normally at any moment of the library's work
// neither crashes nor loses a recorded event, and one killed at any moment loses nothing
// recorded a quarter of a second before the kill.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <boost/json.hpp>

#include "events/EventTestSupport.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// One run of the host program, its standard output read through a pipe.
class Child {
  public:
    Child(const std::string& mode, const std::string& store, const std::string& url,
          unsigned seed) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string seedText = std::to_string(seed);
        const char* argv[] = {NIMBREL_EXIT_CHILD, mode.c_str(),     store.c_str(),
                              url.c_str(),        seedText.c_str(), nullptr};
        if (posix_spawn(&pid_, NIMBREL_EXIT_CHILD, &actions, nullptr, const_cast<char**>(argv),
                        environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads what is there; true once the process has ended (and `status` is set).
    bool poll() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
                out_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return ended_;
    }

    long long kill() {
        long long at = monotonicNs();
        ::kill(pid_, SIGKILL);
        return at;
    }

    int status() const { return status_; }
    const std::string& output() const { return out_; }

    // The reports, oldest first: recordings returned per thread, and when.
    struct Report {
        long counts[3] = {0, 0, 0};
        long long at = 0;
    };
    std::vector<Report> reports() const {
        std::vector<Report> all;
        std::istringstream lines(out_);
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

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string out_;
};

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

class ProcessEnd : public testing::Test {
  protected:
    // Every event name that reached the service.
    std::set<std::string> delivered() const {
        std::set<std::string> names;
        for (const auto& r : service.requests()) {
            if (r.path != "/v1/events" && r.path != "/v1/events/batch") {
                continue;
            }
            auto body = boost::json::parse(r.body).as_object();
            if (r.path == "/v1/events") {
                names.emplace(body.at("event_name").as_string());
            } else {
                for (const auto& item : body.at("events").as_array()) {
                    names.emplace(item.at("event_name").as_string());
                }
            }
        }
        return names;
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
        Reply slow;
        slow.delay = 3ms;
        service.setDefault(slow);
        Reply refused;
        refused.status = 503;
        service.script("/v1/resolve", {refused});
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
                int status = it->child->status();
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++crashes;
                    ADD_FAILURE() << "seed " << it->seed << ": " << describeStatus(status);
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
        std::this_thread::sleep_for(2ms);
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
        const auto lifetime = std::chrono::milliseconds(300 + rng() % 700);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < lifetime) {
            child.poll();
            std::this_thread::sleep_for(5ms);
        }
        const long long killedAt = child.kill();
        ASSERT_TRUE(waitUntil([&] { return child.poll(); }, 10s));
        ASSERT_TRUE(WIFSIGNALED(child.status())) << describeStatus(child.status());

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
