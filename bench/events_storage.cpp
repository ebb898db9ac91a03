// The journal: loading what an earlier process left (the tracker's construction), and storing
// a hundred new events while a hundred thousand are stored.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

using namespace nimbrel;

std::shared_ptr<EventTracker> trackerOver(const std::shared_ptr<KeyValueStore>& store) {
    return EventTracker::create(nullptr, store, MainThread([](auto) {}), nullptr);
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A round: 100 loads; its figure is their mean.
void BM_LoadStoredEvents(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    test::TempDir dir;
    std::string path = dir.file("l.sqlite");
    std::size_t bytes = bench::storeEvents(KeyValueStore::open(path), count);
    std::size_t loaded = 0;
    double ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = KeyValueStore::open(path);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto tracker = trackerOver(store);
        loaded = tracker->pendingCount();  // returns once the writer has read where they lie
        ms += msSince(start);
        state.PauseTiming();
        tracker.reset();
        state.ResumeTiming();
    }
    if (loaded != count) {
        state.SkipWithError("the stored events did not read back");
    }
    state.counters["stored_bytes"] = static_cast<double>(bytes);
    bench::addRound(
        "load_" + std::to_string(count) + "_stored_ms",
        loaded == count ? ms / static_cast<double>(state.iterations()) : bench::kNoFigure, 50,
        "a tracker made over " + bench::grouped(count) +
            " stored events, until it has read where they lie (ms)");
}
BENCHMARK(BM_LoadStoredEvents)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(100)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Recording 100 events and waiting until the writer has them in the store. A round: 200 of
// them; its figure is their mean.
void BM_Store100While100kStored(benchmark::State& state) {
    test::TempDir dir;
    auto store = KeyValueStore::open(dir.file("w.sqlite"));
    bench::storeEvents(store, 100'000);
    auto tracker = trackerOver(store);
    const std::optional<StringMap> data = StringMap{{"level", "7"}};  // made once, not per call
    bool stored = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            tracker->track("level_complete", std::nullopt, data);
        }
        if (!tracker->storeNow(std::chrono::steady_clock::now() + 10s)) {
            state.SkipWithError("not stored");
            stored = false;
            break;
        }
    }
    bench::addRound(
        "store_100_while_100k_stored_ms",
        stored ? msSince(start) / static_cast<double>(state.iterations()) : bench::kNoFigure, 2,
        "100 events recorded until they are in a store that holds 100,000 (ms)");
}
BENCHMARK(BM_Store100While100kStored)
    ->Iterations(200)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}
