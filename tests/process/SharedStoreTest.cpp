// Many processes of one app on one store, started at once: some record and end normally, some
// are killed mid-way, and one more opens the store afterwards. The service gets exactly one
// "app.install", no event twice and none lost: everything the ended processes recorded (for a
// killed one, what it had seen stored) goes out with the ones that outlive them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Emulator.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

class SharedChild : public ChildProcess {
  public:
    using ChildProcess::ChildProcess;

    // The last "<word> <n>" line's n, or -1.
    long last(const std::string& word) const {
        long found = -1;
        std::istringstream lines(output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(word + " ", 0) == 0) {
                found = std::stol(line.substr(word.size() + 1));
            }
        }
        return found;
    }
    bool said(const std::string& word) const { return output().find(word) != std::string::npos; }
};

// How many times each event name reached the service (a repeated delivery is a row of its
// own in the emulator's events).
std::map<std::string, int> deliveredNames(const emulator::Emulator& service) {
    std::map<std::string, int> names;
    const boost::json::value state = service.snapshot();
    for (const auto& event : state.at("events").as_array()) {
        ++names[std::string(event.at("name").as_string())];
    }
    return names;
}

std::size_t requestsTo(const emulator::Emulator& service, const std::string& path) {
    const boost::json::value state = service.snapshot();
    std::size_t n = 0;
    for (const auto& request : state.at("requests").as_array()) {
        n += request.at("path").as_string() == path;
    }
    return n;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(SharedStore, EightProcessesAtOnceSomeKilledDeliverOneInstallAndEveryEventOnce) {
    constexpr int kRecorders = 5;  // record, flush and end normally
    constexpr int kKilled = 3;     // record until killed, against a service that refuses them
    constexpr long kCount = 300;
    TempDir dir;
    const std::string store = dir.file("shared.sqlite");
    emulator::EmulatorOptions options;  // the service: takes everything
    options.apiKeys = {"shared-key"};
    emulator::Emulator service(options);
    ASSERT_TRUE(service.start());
    LoopbackService refusing;
    refusing.setDefault(answer(503, "{}"));

    std::vector<std::unique_ptr<SharedChild>> recorders;
    std::vector<std::unique_ptr<SharedChild>> killed;
    for (int k = 0; k < kRecorders + kKilled; ++k) {
        if (k % 3 == 1 && static_cast<int>(killed.size()) < kKilled) {
            killed.push_back(std::make_unique<SharedChild>(
                std::vector<std::string>{NIMBREL_SHARED_STORE_CHILD, "run", store, refusing.url(),
                                         "k" + std::to_string(killed.size())}));
        } else {
            // Some through the C interface: it reaches the same library.
            const char* mode = recorders.size() % 2 == 1 ? "crecord" : "record";
            recorders.push_back(std::make_unique<SharedChild>(std::vector<std::string>{
                NIMBREL_SHARED_STORE_CHILD, mode, store, service.url(),
                "r" + std::to_string(recorders.size()), std::to_string(kCount)}));
        }
    }
    ASSERT_EQ(recorders.size(), static_cast<std::size_t>(kRecorders));
    ASSERT_EQ(killed.size(), static_cast<std::size_t>(kKilled));

    // Each doomed one is killed once it has seen some of its events stored, while it records.
    std::vector<long> storedBeforeKill;
    for (auto& child : killed) {
        ASSERT_TRUE(waitFor(
            [&] {
                child->poll();
                return child->last("STORED") >= 40;
            },
            60s))
            << child->describeStatus() << ": " << child->output();
        child->kill();
        ASSERT_TRUE(child->waitForExit(10s));
        child->poll();
        storedBeforeKill.push_back(child->last("STORED"));
    }
    for (auto& child : recorders) {
        ASSERT_TRUE(child->waitForExit(120s)) << "a recording process did not end";
        ASSERT_TRUE(child->exitedWith(0)) << child->describeStatus() << ": " << child->output();
        ASSERT_TRUE(child->said("DONE")) << child->output();
    }

    SharedChild last({NIMBREL_SHARED_STORE_CHILD, "final", store, service.url()});
    ASSERT_TRUE(last.waitForExit(120s)) << "the last process did not end";
    EXPECT_TRUE(last.exitedWith(0)) << last.describeStatus() << ": " << last.output();

    const std::map<std::string, int> names = deliveredNames(service);
    const auto times = [&](const std::string& name) {
        auto it = names.find(name);
        return it == names.end() ? 0 : it->second;
    };
    EXPECT_EQ(times("app.install"), 1);
    // Every other process, the last one included, was a later launch.
    EXPECT_EQ(times("app.open"), kRecorders + kKilled);
    // The request log's rows come just after the answers. A first launch killed while the
    // refusing service held its match leaves it unanswered, and a later launch asks again: the
    // service that answers is asked exactly once, whoever was first.
    ASSERT_TRUE(waitFor([&] { return requestsTo(service, "/v1/open") > 0; }, 5s));
    EXPECT_EQ(requestsTo(service, "/v1/open"), 1u)
        << "one deferred match is answered, and none is asked after it";

    int duplicates = 0;
    for (const auto& [name, count] : names) {
        if (name != "app.open") {
            duplicates += count > 1 ? 1 : 0;
            EXPECT_LE(count, 1) << name;
        }
    }
    EXPECT_EQ(duplicates, 0);
    int lost = 0;
    for (int r = 0; r < kRecorders; ++r) {
        for (long i = 0; i < kCount; ++i) {
            lost += times("r" + std::to_string(r) + "-" + std::to_string(i)) == 0 ? 1 : 0;
        }
    }
    for (int k = 0; k < kKilled; ++k) {
        for (long i = 0; i < storedBeforeKill[static_cast<std::size_t>(k)]; ++i) {
            lost += times("k" + std::to_string(k) + "-" + std::to_string(i)) == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace nimbrel::test
