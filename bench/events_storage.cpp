// The journal: loading what an earlier process left (the tracker's construction), and storing
// a hundred new events while a hundred thousand are stored.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchSupport.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

using namespace nimbrel;

std::shared_ptr<EventTracker> trackerOver(const std::shared_ptr<KeyValueStore>& store) {
    return EventTracker::create(nullptr, store, MainThread([](auto) {}), nullptr);
}

void BM_LoadStoredEvents(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    test::TempDir dir;
    std::string path = dir.file("l.sqlite");
    std::size_t bytes = bench::storeEvents(KeyValueStore::open(path), count);
    std::size_t loaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = KeyValueStore::open(path);
        state.ResumeTiming();
        auto tracker = trackerOver(store);
        loaded = tracker->pendingCount();  // returns once the writer has read where they lie
        state.PauseTiming();
        tracker.reset();
        state.ResumeTiming();
    }
    if (loaded != count) {
        state.SkipWithError("the stored events did not read back");
    }
    state.counters["stored_bytes"] = static_cast<double>(bytes);
    state.counters["limit_ms"] = 50;
}
BENCHMARK(BM_LoadStoredEvents)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Recording 100 events and waiting until the writer has them in the store.
void BM_Store100While100kStored(benchmark::State& state) {
    test::TempDir dir;
    auto store = KeyValueStore::open(dir.file("w.sqlite"));
    bench::storeEvents(store, 100'000);
    auto tracker = trackerOver(store);
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            tracker->track("level_complete", std::nullopt, StringMap{{"level", "7"}});
        }
        if (!tracker->storeNow(std::chrono::steady_clock::now() + 10s)) {
            state.SkipWithError("not stored");
        }
    }
    state.counters["limit_ms"] = 2;
}
BENCHMARK(BM_Store100While100kStored)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
