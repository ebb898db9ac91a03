// The public NimbrelSDK::track() on 1, 4 and 8 recording threads, against a bare baseline
// measured in the same run: each thread its own mutex, a clock read and a push_back into
// storage it reserved, the least any recording must do. Both get the same arguments (the
// three properties are copied from a map the thread built once, since the call takes them by
// value). Each round runs both on every thread at once, in turns of a thousand calls of each,
// and gives the ratio of their mean costs per call; the figure is the median of the rounds.
// Between rounds the library delivers what it was given, so no round meets a backlog.
//
// Prints each case's figures, its budget and "within" or "over", and exits 1 when any case is
// over. --budget-scale X multiplies every budget (0.1 shows the check failing); --threads N
// runs only the cases of N threads (for a profile).
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/EventPayload.hpp"
#include "nimbrel/nimbrel.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace {

using nimbrel::NimbrelSDK;
using StringMap = NimbrelSDK::StringMap;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 11;
// Per round, on all threads together: well under the backlog at which a recording waits for
// the store, so the round measures recording, not the store's pace.
constexpr int kCallsPerRound = 160'000;
constexpr int kTurn = 1000;  // calls of each kind in a turn
constexpr std::string_view kName = "purchase";

// What the baseline keeps of a call: its time, its name and its data.
struct Kept {
    double timestamp;
    std::string_view name;
    std::optional<StringMap> data;
};

// One thread's baseline: its own lock and its own storage, so that nothing is shared. It
// keeps a turn's events, and lets them go (their data freed) when the next turn begins, as
// the library lets go of the data it was handed.
struct Baseline {
    std::mutex mutex;
    std::vector<Kept> kept;
    // Reserved and touched beforehand: the calls meet no page fault.
    Baseline() {
        kept.resize(kTurn);
        kept.clear();
    }

    void record(std::string_view name, std::optional<StringMap> data) {
        const double now = nimbrel::EventPayload::now();
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back({now, name, std::move(data)});
    }
};

struct Case {
    int threads;
    bool withData;
    double budget;
};

double nsPerCall(Clock::duration took, int calls) {
    return std::chrono::duration<double, std::nano>(took).count() / calls;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double trackNs;
    double baselineNs;
    double ratio;
};

Figures measure(const Case& c, NimbrelSDK& sdk) {
    std::vector<double> ratios;
    std::vector<double> trackNs;
    std::vector<double> baselineNs;
    const int calls = kCallsPerRound / c.threads;
    // Round 0 warms up: each thread's staging buffer, the caches, the connection.
    for (int round = 0; round <= kRounds; ++round) {
        std::vector<Clock::duration> baselineTook(static_cast<std::size_t>(c.threads));
        std::vector<Clock::duration> trackTook(static_cast<std::size_t>(c.threads));
        std::barrier sync(c.threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
                const auto i = static_cast<std::size_t>(t);
                const std::optional<StringMap> data =
                    c.withData ? std::optional<StringMap>(StringMap{
                                     {"sku", "A-1"}, {"price", "9.99"}, {"currency", "EUR"}})
                               : std::nullopt;
                Baseline baseline;
                sync.arrive_and_wait();
                // In turns, so that both meet the same machine: the library's own threads
                // deliver what the calls recorded meanwhile, and take their share of it.
                for (int done = 0; done < calls; done += kTurn) {
                    auto start = Clock::now();
                    baseline.kept.clear();
                    for (int k = 0; k < kTurn; ++k) {
                        baseline.record(kName, data);
                    }
                    auto middle = Clock::now();
                    for (int k = 0; k < kTurn; ++k) {
                        sdk.track(kName, data);
                    }
                    trackTook[i] += Clock::now() - middle;
                    baselineTook[i] += middle - start;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (sdk.flush(std::chrono::seconds(30)) != NimbrelSDK::FlushResult::delivered) {
            std::fprintf(stderr, "a round's events were not delivered\n");
            std::exit(2);
        }
        if (round == 0) {
            continue;
        }
        double b = 0;
        double k = 0;
        for (int t = 0; t < c.threads; ++t) {
            b += nsPerCall(baselineTook[static_cast<std::size_t>(t)], calls);
            k += nsPerCall(trackTook[static_cast<std::size_t>(t)], calls);
        }
        b /= c.threads;
        k /= c.threads;
        baselineNs.push_back(b);
        trackNs.push_back(k);
        ratios.push_back(k / b);
    }
    return {median(trackNs), median(baselineNs), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
    double budgetScale = 1.0;
    int onlyThreads = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--budget-scale") == 0 && i + 1 < argc) {
            budgetScale = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            onlyThreads = std::atoi(argv[++i]);
        }
    }
    nimbrel::test::TempDir dir;
    nimbrel::test::LoopbackService service;
    nimbrel::HostDescription host;
    host.storePath = dir.file("track.sqlite");
    host.serviceBaseURL = service.url();
    host.minimumLogLevel = nimbrel::LogLevel::error;
    nimbrel::describeHost(host);
    auto& sdk = NimbrelSDK::shared();
    sdk.configure("bench-key");

    const Case cases[] = {
        {1, false, 1.5}, {4, false, 2.0}, {8, false, 2.5},
        {1, true, 1.5},  {4, true, 2.0},  {8, true, 2.5},
    };
    bool over = false;
    std::printf("public track() against a per-thread baseline, median of %d rounds of %d calls\n",
                kRounds, kCallsPerRound);
    for (const Case& c : cases) {
        if (onlyThreads != 0 && c.threads != onlyThreads) {
            continue;
        }
        const Figures f = measure(c, sdk);
        const double budget = c.budget * budgetScale;
        const bool within = f.ratio <= budget;
        over = over || !within;
        std::printf(
            "%d thread%s, %-16s track %7.1f ns  baseline %5.1f ns  ratio %5.2f  "
            "budget %4.2f  %s\n",
            c.threads, c.threads == 1 ? " " : "s", c.withData ? "three properties" : "no data",
            f.trackNs, f.baselineNs, f.ratio, budget, within ? "within" : "over");
        std::fflush(stdout);
    }
    sdk.shutdown(std::chrono::seconds(5));
    return over ? 1 : 0;
}
