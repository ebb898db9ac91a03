// A store on a disk that fills up while the service is there: flush and the background move do
// not wait for it, an exit sends what it can and counts the rest in one line, and a later
// launch (the disk freed) resends nothing that was delivered and loses nothing that was stored.
// Each test mounts a small tmpfs of its own in a user and mount namespace (unshare -rm, held by
// a process of its own); the host programs enter it with nsenter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCountingLine = "보내지도 저장하지도 못했습니다";

// The program's path on PATH, or "" (the host programs are started without a PATH search).
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A tmpfs of `size` over `folder`, seen only by the holding process and whoever enters its
// namespaces.
class SmallDisk {
  public:
    SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
        const std::string unshare = onPath("unshare");
        nsenter_ = onPath("nsenter");
        if (unshare.empty() || nsenter_.empty()) {
            problem_ = "unshare and nsenter (util-linux) are not installed";
            return;
        }
        holder_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{unshare, "-rm", "sh", "-c",
                                     "mount -t tmpfs -o size=" + size + " tmpfs '" + folder +
                                         "' && echo \"mounted $$\" && exec sleep 600"});
        if (!holder_->started()) {
            problem_ = "unshare could not be started";
            return;
        }
        waitUntil(
            [&] { return holder_->poll() || holder_->output().find('\n') != std::string::npos; },
            10s);
        std::istringstream words(holder_->output());
        std::string word;
        if (words >> word && word == "mounted") {
            words >> pid_;
        }
        if (pid_.empty()) {
            problem_ = "unshare -rm and mount -t tmpfs: " + holder_->describeStatus() +
                       ", it said \"" + holder_->output() + "\"";
            return;
        }
        ChildProcess enter({nsenter_, "-t", pid_, "-U", "-m", "--preserve-credentials", "--",
                            "/bin/sh", "-c", "true"});
        if (!enter.waitForExit(10s) || !enter.exitedWith(0)) {
            problem_ = "nsenter into the namespaces: " + enter.describeStatus();
            pid_.clear();
        }
    }

    bool mounted() const { return !pid_.empty(); }
    std::string why() const {
        return "skipped: this test needs a small tmpfs of its own in a user and mount "
               "namespace, which this machine does not allow (" +
               problem_ + ")";
    }

    // Runs the host program inside the namespaces; returns once it ended (or 30 s passed).
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {nsenter_, "-t",
                                         pid_,     "-U",
                                         "-m",     "--preserve-credentials",
                                         "--",     NIMBREL_FULL_DISK_CHILD};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>(argv);
        child->waitForExit(30s);
        return child;
    }

    std::string store() const { return folder_ + "/store.sqlite"; }

  private:
    std::string folder_;
    std::string nsenter_;
    std::string pid_;
    std::string problem_;
    std::unique_ptr<ChildProcess> holder_;
};

std::size_t countStarting(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [&](const auto& n) { return n.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> linesWith(const std::string& output, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The reports "R <what> <numbers>" a host program wrote, by what.
std::map<std::string, std::vector<long long>> reportsIn(const std::string& output) {
    std::istringstream out(output);
    std::map<std::string, std::vector<long long>> reports;
    for (std::string line; std::getline(out, line);) {
        std::istringstream words(line);
        std::string r, what;
        if (words >> r >> what && r == "R") {
            for (long long value = 0; words >> value;) {
                reports[what].push_back(value);
            }
        }
    }
    return reports;
}

class FullDisk : public testing::Test {
  protected:
    explicit FullDisk(std::string size = "2m") : size_(std::move(size)) {}

    void SetUp() override {
        disk = std::make_unique<SmallDisk>(dir.path().string(), size_);
        if (!disk->mounted()) {
            GTEST_SKIP() << disk->why();
        }
    }

    TempDir dir;
    LoopbackService service;
    std::unique_ptr<SmallDisk> disk;

  private:
    std::string size_;
};

// Once the store has failed, neither waits for it: a flush without time to deliver says at
// once that not everything is kept, and a background move returns long before its 2 s bound.
TEST_F(FullDisk, FlushAndBackgroundMoveDoNotWaitForAStoreThatFails) {
    service.script("/v1/events/batch", {answer(503)});
    service.script("/v1/events", {answer(503)});
    auto child = disk->run({"flush", disk->store(), service.url(), "10"});
    ASSERT_TRUE(child->exitedWith(0)) << child->describeStatus() << "\n" << child->output();
    auto reports = reportsIn(child->output());
    ASSERT_EQ(reports["flush"].size(), 2u) << child->output();
    ASSERT_EQ(reports["background"].size(), 1u) << child->output();
    EXPECT_EQ(reports["flush"][0], 3) << "timedOut: neither delivered nor stored";
    EXPECT_LT(reports["flush"][1], 250) << "no grace for a store known to fail";
    EXPECT_LT(reports["background"][0], 1000) << "the 2 s bound is not waited out";
}

struct ExitCase {
    std::string name;
    std::vector<int> statuses;  // the service's answers to the batches, the last repeating
    bool serviceAway;
    int events;
    std::size_t delivered;  // of the events recorded on the full disk
};

void PrintTo(const ExitCase& row, std::ostream* out) {
    *out << row.name;
}

class FullDiskExit : public FullDisk, public testing::WithParamInterface<ExitCase> {};

// The events recorded on the full disk are delivered by the exit hook's last attempt, as far as
// the service takes them; the rest are counted in one line, and the process ends in time.
TEST_P(FullDiskExit, SendsWhatItCanAndCountsTheRestInOneLine) {
    const ExitCase& c = GetParam();
    std::vector<Reply> replies;
    for (int status : c.statuses) {
        replies.push_back(answer(status));
    }
    service.script("/v1/events/batch", replies);
    if (c.serviceAway) {
        service.stop();
    }
    const auto started = std::chrono::steady_clock::now();
    auto child = disk->run({"exit", disk->store(), service.url(), std::to_string(c.events)});
    ASSERT_TRUE(child->exitedWith(0)) << child->describeStatus() << "\n" << child->output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    const int accepted = c.statuses.front() == 200 && c.statuses.back() != 200 ? 1 : -1;
    const std::vector<std::string> sent =
        c.serviceAway ? std::vector<std::string>{} : deliveredEventNames(service, accepted);
    EXPECT_EQ(countStarting(sent, "exit-"), c.delivered) << child->output();
    const auto counting = linesWith(child->output(), kCountingLine);
    const std::size_t unsent = static_cast<std::size_t>(c.events) - countStarting(sent, "exit-");
    if (unsent == 0) {
        EXPECT_TRUE(counting.empty()) << child->output();
    } else {
        ASSERT_EQ(counting.size(), 1u) << child->output();
        EXPECT_EQ(counting[0], "[Nimbrel] ERROR: 저장소에 쓸 수 없어 이벤트 " +
                                   std::to_string(unsent) + "개를 " + kCountingLine);
    }
}

// The first batch holds the launch's stored "app.install" and 99 of the events.
INSTANTIATE_TEST_SUITE_P(
    Table, FullDiskExit,
    testing::Values(ExitCase{"the service takes everything", {200}, false, 150, 150},
                    ExitCase{
                        "the service takes the first request only", {200, 503}, false, 150, 99},
                    ExitCase{"the service is away", {200}, true, 46, 0}),
    RowName());

struct LaterLaunchCase {
    std::string name;
    std::vector<int> statuses;  // the service's answers to the batches on the full disk
    int accepted;               // how many of those requests it took (all when negative)
    std::size_t delivered;      // events delivered on the full disk
};

void PrintTo(const LaterLaunchCase& row, std::ostream* out) {
    *out << row.name;
}

class FullDiskLaterLaunch : public FullDisk, public testing::WithParamInterface<LaterLaunchCase> {};

// Stored events delivered while the disk is full: their head cannot be moved in the tables, so
// it is kept beside them, and the launch after the disk was freed sends only the rest. The
// whole backlog delivered takes the head past the last stored event (the launch's own
// "app.open" was never stored).
TEST_P(FullDiskLaterLaunch, ResendsNothingDeliveredAndLosesNothingStored) {
    const LaterLaunchCase& c = GetParam();
    // A service of its own for each launch: a request the previous one had sent before it
    // ended may still be read afterwards, and must not take the next launch's answers.
    service.script("/v1/events/batch", {answer(503)});
    auto first = disk->run({"store", disk->store(), service.url(), "150"});
    ASSERT_TRUE(first->exitedWith(0)) << first->describeStatus() << "\n" << first->output();

    LoopbackService onFullDisk;
    std::vector<Reply> replies;
    for (int status : c.statuses) {
        replies.push_back(answer(status));
    }
    onFullDisk.script("/v1/events/batch", replies);
    auto full = disk->run({"deliver", disk->store(), onFullDisk.url()});
    ASSERT_TRUE(full->exitedWith(0)) << full->describeStatus() << "\n" << full->output();
    const std::vector<std::string> delivered = deliveredEventNames(onFullDisk, c.accepted);
    ASSERT_EQ(delivered.size(), c.delivered) << full->output();

    LoopbackService afterFreeing;
    auto freed = disk->run({"free", disk->store(), afterFreeing.url()});
    ASSERT_TRUE(freed->exitedWith(0)) << freed->describeStatus() << "\n" << freed->output();
    const std::vector<std::string> later = deliveredEventNames(afterFreeing);
    EXPECT_TRUE(linesWith(freed->output(), kCountingLine).empty()) << freed->output();

    std::multiset<std::string> all(delivered.begin(), delivered.end());
    std::vector<std::string> resent;
    for (const std::string& name : later) {
        // Each launch has an "app.open" of its own.
        if (name != "app.open" && std::count(delivered.begin(), delivered.end(), name) > 0) {
            resent.push_back(name);
        }
        all.insert(name);
    }
    EXPECT_TRUE(resent.empty()) << resent.size() << " delivered before the disk was freed and "
                                << "sent again, from " << (resent.empty() ? "" : resent.front())
                                << "\nfull disk:\n"
                                << full->output() << "\nfreed:\n"
                                << freed->output();
    EXPECT_EQ(all.count("app.install"), 1u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(all.count("stored-" + std::to_string(i)), 1u) << "stored-" << i;
    }
}

// The backlog: the first launch's "app.install" and its 150 events, then the full-disk
// launch's "app.open".
INSTANTIATE_TEST_SUITE_P(
    Table, FullDiskLaterLaunch,
    testing::Values(LaterLaunchCase{"part of the backlog delivered", {200, 503}, 1, 100},
                    LaterLaunchCase{"all of the backlog delivered", {200}, -1, 152}),
    RowName());

class DiskThatComesBack : public FullDisk {
  protected:
    DiskThatComesBack() : FullDisk("3m") {}
};

// An app recording 100 events a second, the service away, on a 3 MiB disk that fills 4 s in
// and is freed at 12 s: once there is room again the store's log is cut back (it held the
// space of the events recorded before the disk filled), and it does not fill the disk again
// before the process ends, so nothing recorded is lost; a later launch delivers all of it.
TEST_F(DiskThatComesBack, LosesNothingRecordedAtALowRate) {
    service.stop();
    auto steady = disk->run({"steady", disk->store(), service.url()});
    ASSERT_TRUE(steady->exitedWith(0)) << steady->describeStatus() << "\n" << steady->output();
    const auto reports = reportsIn(steady->output());
    EXPECT_TRUE(linesWith(steady->output(), kCountingLine).empty()) << steady->output();
    ASSERT_EQ(reports.count("log-at-fill"), 1u) << steady->output();
    ASSERT_EQ(reports.count("log-stored-again"), 1u) << steady->output();
    EXPECT_LT(reports.at("log-stored-again")[0], reports.at("log-at-fill")[0])
        << "the log was not cut back once the disk had room";

    LoopbackService afterwards;
    auto later = disk->run({"free", disk->store(), afterwards.url()});
    ASSERT_TRUE(later->exitedWith(0)) << later->describeStatus() << "\n" << later->output();
    const std::vector<std::string> names = deliveredEventNames(afterwards);
    std::multiset<std::string> all(names.begin(), names.end());
    EXPECT_EQ(all.count("app.install"), 1u);
    std::size_t lost = 0;
    std::string first;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "steady-" + std::to_string(i);
        const std::size_t count = all.count(name);
        EXPECT_LE(count, 1u) << name << " delivered twice";
        if (count == 0 && lost++ == 0) {
            first = name;
        }
    }
    EXPECT_EQ(lost, 0u) << "of 2000 recorded, the first " << first << "\n" << steady->output();
}

}  // namespace
}  // namespace nimbrel::test
