// configure() on the caller's thread over a store that holds undelivered events from an earlier
// process: the store read and the launch sequence, no network.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchSupport.hpp"
#include "sdk/Sdk.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace {

using namespace nimbrel;

void BM_ConfigureWithStoredEvents(benchmark::State& state) {
    const auto stored = static_cast<std::size_t>(state.range(0));
    test::TempDir dir;
    test::LoopbackService service;
    // A delivery that "app.open" may start stays open, so the count below never races with it.
    test::Reply stall;
    stall.action = test::Reply::Action::stallBeforeReply;
    service.setDefault(stall);
    RunLoop loop;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A later launch over its own store: app.open, no deferred match.
        std::string path = dir.file(std::to_string(round++) + ".sqlite");
        {
            auto store = KeyValueStore::open(path);
            bench::storeEvents(store, stored);
            LaunchState(store).setHasLaunched(true);
        }
        SdkOptions options;
        options.host.mainThreadDispatcher = loop.dispatcher();
        options.host.storePath = path;
        options.host.serviceBaseURL = service.url();
        options.batchInterval = 3600;
        auto sdk = Sdk::create(options);
        state.ResumeTiming();

        sdk->configure("bench-key");

        state.PauseTiming();
        // Undelivered events include those in the open request.
        auto queued = sdk->eventTracker()->queuedEvents().size();
        sdk->shutdown(std::chrono::milliseconds(0));
        if (queued != stored + 1) {
            state.SkipWithError("the stored events were not loaded");
        }
        state.ResumeTiming();
    }
    state.counters["limit_ms"] = 2;
}
BENCHMARK(BM_ConfigureWithStoredEvents)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
