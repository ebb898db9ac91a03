// The cost of recording one event on the caller's thread, against a baseline of what recording
// must do at least (a lock, a clock read, an append of an equivalent record), measured in the
// same run; and the memory a queued event costs beyond its own strings.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

std::atomic<std::size_t> gAllocatedBytes{0};
std::atomic<bool> gCounting{false};

}  // namespace

// Counts heap bytes while a measurement asks for it. GCC cannot see that these replacements
// pair malloc with free and warns at every inlined delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace nimbrel;

// A tracker that delivers to a loopback service, as in the product: every 100th recording
// starts a flush, which runs on the pool while recording goes on.
struct Rig {
    test::TempDir dir;
    test::LoopbackService service;
    std::shared_ptr<EventTracker> tracker;

    Rig() {
        RetryPolicy policy;
        policy.waits = {};
        auto client = NetworkClient::create(service.url(), "bench", policy);
        auto storage = std::make_shared<Storage>(KeyValueStore::open(dir.file("s.sqlite")));
        tracker = EventTracker::create(client, storage, MainThread([](auto) {}), nullptr);
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // shared by every thread of a run; outlives the tasks
    return *r;
}

// What recording cannot avoid: a lock, a clock read and an append of a record that owns the
// same strings.
struct Baseline {
    std::mutex mutex;
    std::vector<EventPayload> queue;
};

double baselineNsPerCall(Baseline& b, int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        EventPayload e{std::nullopt, std::string("purchase.completed.ok"),
                       StringMap{{"sku", "A-1"}}, EventPayload::now()};
        std::lock_guard<std::mutex> lock(b.mutex);
        b.queue.push_back(std::move(e));
        if (b.queue.size() >= 100) {
            b.queue.clear();  // the tracker's queue is emptied by its flushes as well
        }
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

void BM_Track(benchmark::State& state) {
    static Baseline baseline;
    Rig& r = rig();
    double baselineNs = baselineNsPerCall(baseline, 20000);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.tracker->track("purchase.completed.ok", std::nullopt, StringMap{{"sku", "A-1"}});
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    double trackNs = elapsed.count() / static_cast<double>(state.iterations());
    state.counters["track_ns"] = benchmark::Counter(trackNs, benchmark::Counter::kAvgThreads);
    state.counters["baseline_ns"] = benchmark::Counter(baselineNs, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(trackNs / baselineNs, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Track)->Threads(1)->Threads(4)->UseRealTime();

// Heap bytes per queued event when its strings fit in the string itself (no heap of their
// own): what the queue costs on top of the application's data.
void BM_QueuedEventMemory(benchmark::State& state) {
    constexpr int kEvents = 99;  // below the flush threshold: the queue only grows
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto storage = std::make_shared<Storage>(KeyValueStore::open(dir.file("m.sqlite")));
        auto tracker = EventTracker::create(nullptr, storage, MainThread([](auto) {}), nullptr);
        state.ResumeTiming();
        gAllocatedBytes = 0;
        gCounting = true;
        for (int i = 0; i < kEvents; ++i) {
            tracker->track("short", std::nullopt, std::nullopt);
        }
        gCounting = false;
    }
    state.counters["bytes_per_event"] = static_cast<double>(gAllocatedBytes.load()) / kEvents;
    state.counters["sizeof_EventPayload"] = sizeof(EventPayload);
}
BENCHMARK(BM_QueuedEventMemory)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
