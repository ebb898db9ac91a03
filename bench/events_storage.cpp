// Saving and loading the stored pending list, as the tracker does after a failed send, at a
// background move and at construction.
#include <benchmark/benchmark.h>

#include "events/Storage.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/TestSupport.hpp"

namespace {

using namespace nimbrel;

std::vector<EventPayload> events(std::int64_t count) {
    std::vector<EventPayload> out;
    out.reserve(static_cast<std::size_t>(count));
    double t = EventPayload::now();
    for (std::int64_t i = 0; i < count; ++i) {
        out.push_back({std::nullopt, "purchase.completed",
                       StringMap{{"sku", "A-" + std::to_string(i)}},
                       t + static_cast<double>(i) * 0.001});
    }
    return out;
}

void BM_SavePendingEvents(benchmark::State& state) {
    test::TempDir dir;
    Storage storage(KeyValueStore::open(dir.file("s.sqlite")));
    auto list = events(state.range(0));
    for (auto _ : state) {
        storage.savePendingEvents(list);
    }
    state.counters["blob_bytes"] =
        static_cast<double>(storage.store().blob(Storage::kPendingEventsKey)->size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SavePendingEvents)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_LoadPendingEvents(benchmark::State& state) {
    test::TempDir dir;
    Storage storage(KeyValueStore::open(dir.file("s.sqlite")));
    storage.savePendingEvents(events(state.range(0)));
    std::size_t loaded = 0;
    for (auto _ : state) {
        loaded = storage.loadPendingEvents().size();
        benchmark::DoNotOptimize(loaded);
    }
    if (loaded != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the stored list did not read back");
    }
    state.counters["blob_bytes"] =
        static_cast<double>(storage.store().blob(Storage::kPendingEventsKey)->size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadPendingEvents)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
