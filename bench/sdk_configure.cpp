// configure() on the caller's thread over a store that holds undelivered events from an earlier
// process: the store read and the launch sequence, no network.
#include <benchmark/benchmark.h>

#include <chrono>

#include "events/Storage.hpp"
#include "sdk/Sdk.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace {

void BM_ConfigureWithStoredEvents(benchmark::State& state) {
    const auto stored = static_cast<std::size_t>(state.range(0));
    nimbrel::test::TempDir dir;
    nimbrel::test::LoopbackService service;
    nimbrel::RunLoop loop;
    std::vector<nimbrel::EventPayload> events;
    for (std::size_t i = 0; i < stored; ++i) {
        events.push_back({std::nullopt, "level_complete", nimbrel::StringMap{{"level", "3"}},
                          nimbrel::EventPayload::now()});
    }
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A later launch over its own store: app.open, no deferred match.
        nimbrel::Storage storage(
            nimbrel::KeyValueStore::open(dir.file(std::to_string(round) + ".sqlite")));
        storage.savePendingEvents(events);
        storage.setHasLaunched(true);
        nimbrel::SdkOptions options;
        options.host.mainThreadDispatcher = loop.dispatcher();
        options.host.storePath = dir.file(std::to_string(round++) + ".sqlite");
        options.host.serviceBaseURL = service.url();
        options.batchInterval = 3600;
        auto sdk = nimbrel::Sdk::create(options);
        state.ResumeTiming();

        sdk->configure("bench-key");

        state.PauseTiming();
        if (sdk->eventTracker()->queuedEvents().size() != stored + 1) {
            state.SkipWithError("the stored events were not loaded");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConfigureWithStoredEvents)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
