// The cost of recording one event on the caller's thread, against a bare baseline measured in
// the same run (a lock, a clock read and a push_back of a 16-byte value); the slowest call while
// the store is locked by another connection; and the heap a queued event costs beyond its
// strings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "BenchSupport.hpp"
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
    std::shared_ptr<EventTracker> tracker;

    Rig() {
        RetryPolicy policy;
        policy.waits = {};
        auto client = NetworkClient::create(service.url(), "bench", policy);
        tracker = EventTracker::create(client, KeyValueStore::open(dir.file("s.sqlite")),
                                       MainThread([](auto) {}), nullptr);
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // shared by every thread of a run; outlives the tasks
    return *r;
}

struct Baseline {
    struct Value {
        double timestamp;
        const char* name;
    };
    std::mutex mutex;
    std::vector<Value> queue;
};

double baselineNsPerCall(Baseline& b, int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        double now = EventPayload::now();
        std::lock_guard<std::mutex> lock(b.mutex);
        b.queue.push_back({now, "purchase"});
        if (b.queue.size() >= 100'000) {
            b.queue.clear();
        }
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

// Both loops run in each thread of the same run, the baseline first, so a noisy machine
// moves both figures together.
void BM_Track(benchmark::State& state) {
    static Baseline baseline;
    Rig& r = rig();
    double baselineNs = baselineNsPerCall(baseline, 200'000);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.tracker->track("purchase", std::nullopt, std::nullopt);
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    double trackNs = elapsed.count() / static_cast<double>(state.iterations());
    state.counters["track_ns"] = benchmark::Counter(trackNs, benchmark::Counter::kAvgThreads);
    state.counters["baseline_ns"] = benchmark::Counter(baselineNs, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(trackNs / baselineNs, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Track)->Threads(1)->Threads(4)->Iterations(400'000)->UseRealTime();

// The slowest single recording while another connection holds the store's write lock and the
// service is gone: the writer keeps failing and retrying, and recording must not notice.
void BM_TrackSlowestWhileStoreLocked(benchmark::State& state) {
    test::TempDir dir;
    std::string path = dir.file("locked.sqlite");
    // Nothing listens there: every delivery fails, with the product's waits between attempts.
    auto client = NetworkClient::create("http://127.0.0.1:9", "bench");
    auto tracker =
        EventTracker::create(client, KeyValueStore::open(path), MainThread([](auto) {}), nullptr);
    sqlite3* other = nullptr;
    sqlite3_open(path.c_str(), &other);
    sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    std::vector<float> tookUs;
    tookUs.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        tracker->track("purchase", std::nullopt, StringMap{{"sku", "A-1"}});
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
    state.counters["limit_us"] = 1000;
}
BENCHMARK(BM_TrackSlowestWhileStoreLocked)->Iterations(300'000)->UseRealTime();

// Heap bytes per queued event beyond its strings (the name's bytes are subtracted): what the
// queue costs on top of the application's data. Without a store and with nothing delivered
// everything stays in memory (with a store, only a window of it would).
void BM_QueuedEventMemory(benchmark::State& state) {
    constexpr std::size_t kEvents = 100'000;
    constexpr std::string_view kName = "purchase";
    double perEvent = 0;
    for (auto _ : state) {
        auto tracker = EventTracker::create(nullptr, nullptr, MainThread([](auto) {}), nullptr);
        std::size_t before = bench::heapInUse();
        for (std::size_t i = 0; i < kEvents; ++i) {
            tracker->track(kName, std::nullopt, std::nullopt);
        }
        tracker->pendingCount();  // drained: the staged events are in the queue
        std::size_t after = bench::heapInUse();
        perEvent = (static_cast<double>(after) - static_cast<double>(before)) / kEvents -
                   static_cast<double>(kName.size());
    }
    state.counters["heap_bytes_per_event_beyond_strings"] = perEvent;
    state.counters["limit"] = 100;
}
BENCHMARK(BM_QueuedEventMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
