// The cost of recording one event on the caller's thread (EventTracker::track) on 1, 4 and 8
// threads, against a bare baseline measured in the same run on the same threads: each thread
// its own lock, a clock read and a push_back of a 16-byte value into storage reserved
// beforehand. The slowest call while the store is locked by another connection. And the heap a
// queued event costs beyond its strings, measured in a process of its own (this program run
// again with --queued-event-memory), where no other benchmark's memory comes or goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "Burst.hpp"
#include "events/EventDelivery.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

using namespace nimbrel;

// A tracker that delivers to a loopback service and writes its journal, as in the product.
struct Rig {
    test::TempDir dir;
    test::LoopbackService service;
    std::atomic<std::size_t> answered{0};
    std::shared_ptr<EventTracker> tracker;

    Rig() {
        service.respondWith([this](const test::RecordedRequest&) {
            if (++answered % 1000 == 0) {
                service.clearRequests();  // millions of events arrive; only the answers matter
            }
            return test::answer(200);
        });
        RetryPolicy policy;
        policy.waits = {};
        auto client = NetworkClient::create(service.url(), "bench", policy);
        tracker = EventTracker::create(std::make_shared<EventDelivery>(client),
                                       KeyValueStore::open(dir.file("s.sqlite")),
                                       MainThread([](auto) {}), nullptr);
    }
};

// A fresh tracker for each run, shared by its threads: a backlog that earlier runs left would
// make this run's recordings wait for the store.
std::unique_ptr<Rig>& runRig() {
    static std::unique_ptr<Rig> r;
    return r;
}
void startRig(const benchmark::State&) {
    runRig() = std::make_unique<Rig>();
}
void stopRig(const benchmark::State&) {
    runRig()->tracker->stop(std::chrono::steady_clock::now() + 10s);
    runRig().reset();
}

// One thread's baseline: its own lock, on cache lines of its own, and storage reserved before.
struct alignas(64) Baseline {
    struct Value {
        double timestamp;
        const char* name;
    };
    std::mutex mutex;
    std::vector<Value> queue;
};

// The threads of one run, added up; the last to finish records the run's ratio.
struct RunTotals {
    std::mutex mutex;
    int finished = 0;
    double trackNs = 0;
    double baselineNs = 0;
};

constexpr int kTurn = 1000;  // calls of each kind in a turn

// Both run in each thread of the same run, in turns of a thousand calls of each, so that both
// meet the same machine: the library's own threads store and deliver what the calls recorded
// meanwhile, and take their share of the cores from both alike. A run records well under the
// backlog at which a recording waits for the store, so it measures recording, not the store's
// pace. The budgets: what the public call may cost on 1, 4 and 8 threads, which this call is a
// part of.
void BM_Track(benchmark::State& state) {
    static RunTotals totals;
    Rig& r = *runRig();
    auto baseline = std::make_unique<Baseline>();
    baseline->queue.reserve(kTurn);
    std::chrono::steady_clock::duration baselineTook{};
    std::chrono::steady_clock::duration trackTook{};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        baseline->queue.clear();
        for (int k = 0; k < kTurn; ++k) {
            double now = EventPayload::now();
            std::lock_guard<std::mutex> lock(baseline->mutex);
            baseline->queue.push_back({now, "purchase"});
        }
        benchmark::DoNotOptimize(baseline->queue.data());
        auto middle = std::chrono::steady_clock::now();
        for (int k = 0; k < kTurn; ++k) {
            r.tracker->track("purchase", std::nullopt, std::nullopt);
        }
        trackTook += std::chrono::steady_clock::now() - middle;
        baselineTook += middle - start;
    }
    const double calls = static_cast<double>(state.iterations()) * kTurn;
    const double trackNs = std::chrono::duration<double, std::nano>(trackTook).count() / calls;
    const double baselineNs =
        std::chrono::duration<double, std::nano>(baselineTook).count() / calls;
    state.counters["track_ns"] = benchmark::Counter(trackNs, benchmark::Counter::kAvgThreads);
    state.counters["baseline_ns"] = benchmark::Counter(baselineNs, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(trackNs / baselineNs, benchmark::Counter::kAvgThreads);
    std::lock_guard<std::mutex> lock(totals.mutex);
    totals.trackNs += trackNs;
    totals.baselineNs += baselineNs;
    if (++totals.finished == state.threads()) {
        const int threads = state.threads();
        const double budget = threads == 1 ? 1.5 : threads == 4 ? 2.0 : 2.5;
        bench::addRound("track_per_bare_" + std::to_string(threads) + "_threads",
                        totals.trackNs / totals.baselineNs, budget,
                        "EventTracker::track / the bare per-thread baseline, ns per call, " +
                            std::to_string(threads) + " thread" + (threads == 1 ? "" : "s"));
        totals.finished = 0;
        totals.trackNs = 0;
        totals.baselineNs = 0;
    }
}
// 100,000 calls a run on one thread, 160,000 on four and on eight.
const bool trackRegistered = [] {
    for (auto [threads, turns] : {std::pair{1, 100}, std::pair{4, 40}, std::pair{8, 20}}) {
        benchmark::RegisterBenchmark("BM_Track", BM_Track)
            ->Setup(startRig)
            ->Teardown(stopRig)
            ->Threads(threads)
            ->Iterations(turns)
            ->Repetitions(9)
            ->DisplayAggregatesOnly(true)
            ->UseRealTime();
    }
    return true;
}();

// The slowest single recording while another connection holds the store's write lock and the
// service is gone: the writer keeps failing and retrying, and recording must not notice.
void BM_TrackSlowestWhileStoreLocked(benchmark::State& state) {
    test::TempDir dir;
    std::string path = dir.file("locked.sqlite");
    // Nothing listens there: every delivery fails, with the product's waits between attempts.
    auto client = NetworkClient::create("http://127.0.0.1:9", "bench");
    auto tracker =
        EventTracker::create(std::make_shared<EventDelivery>(client), KeyValueStore::open(path),
                             MainThread([](auto) {}), nullptr);
    sqlite3* other = nullptr;
    sqlite3_open(path.c_str(), &other);
    sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    const std::optional<StringMap> data = StringMap{{"sku", "A-1"}};  // made once, not per call
    std::vector<float> tookUs;
    tookUs.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        tracker->track("purchase", std::nullopt, data);
        std::chrono::duration<float, std::micro> took = std::chrono::steady_clock::now() - start;
        tookUs.push_back(took.count());
    }
    std::sort(tookUs.begin(), tookUs.end());
    const double slowestUs = tookUs.back();
    // A shared machine preempts a thread now and then; the 99.99th percentile shows what the
    // library itself does.
    state.counters["p9999_us"] = tookUs[tookUs.size() * 9999 / 10000];
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    state.counters["slowest_us"] = slowestUs;
    bench::addRound("track_slowest_store_locked_us", slowestUs, 1000,
                    "the slowest of 300,000 track() calls while the store is locked (us)");
}
BENCHMARK(BM_TrackSlowestWhileStoreLocked)
    ->Iterations(300'000)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime();

// Heap bytes per queued event beyond its strings (the name's bytes are subtracted): what the
// queue costs on top of the application's data. Without a store and with nothing delivered
// everything stays in memory (with a store, only a window of it would). Run in a process of its
// own, so the heap it reads is this tracker's alone.
int queuedEventMemory() {
    constexpr std::size_t kEvents = 100'000;
    constexpr std::string_view kName = "purchase";
    auto tracker = EventTracker::create(nullptr, nullptr, MainThread([](auto) {}), nullptr);
    tracker->pendingCount();
    const std::size_t before = bench::heapInUse();
    for (std::size_t i = 0; i < kEvents; ++i) {
        tracker->track(kName, std::nullopt, std::nullopt);
    }
    tracker->pendingCount();  // drained: the staged events are in the queue
    const std::size_t after = bench::heapInUse();
    bench::printFigure("heap_bytes_per_event_beyond_strings",
                       (static_cast<double>(after) - static_cast<double>(before)) / kEvents -
                           static_cast<double>(kName.size()));
    return 0;
}

void BM_QueuedEventMemory(benchmark::State& state) {
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    double perEvent = 0;
    for (auto _ : state) {
        const auto figures = bench::runForFigures(self + " --queued-event-memory");
        perEvent = bench::figureOf(figures, "heap_bytes_per_event_beyond_strings");
        bench::addRound("queued_event_heap_bytes", perEvent, 100,
                        "heap bytes per queued event beyond its strings, a process of its own");
    }
    state.counters["heap_bytes_per_event_beyond_strings"] = perEvent;
}
BENCHMARK(BM_QueuedEventMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--queued-event-memory") {
        return queuedEventMemory();
    }
    return bench::runBenchmarks(argc, argv);
}
