// configure() on the caller's thread over a store that holds undelivered events from an earlier
// process: the store read and the launch sequence, no network. A round: 10 configures, each over
// a store of its own; its figure is their mean.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "events/StoredLaunch.hpp"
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
    double ms = 0;
    bool loaded = true;
    for (auto _ : state) {
        state.PauseTiming();
        // A later launch over its own store: app.open, no deferred match.
        std::string path = dir.file(std::to_string(round++) + ".sqlite");
        {
            auto store = KeyValueStore::open(path);
            bench::storeEvents(store, stored);
            StoredLaunch::setHasLaunched(*store);
        }
        SdkOptions options;
        options.host.mainThreadDispatcher = loop.dispatcher();
        options.host.storePath = path;
        options.host.serviceBaseURL = service.url();
        options.batchInterval = 3600;
        auto sdk = Sdk::create(options);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        sdk->configure("bench-key");
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();

        state.PauseTiming();
        // Undelivered events include those in the open request.
        auto queued = sdk->eventTracker()->queuedEvents().size();
        sdk->shutdown(std::chrono::milliseconds(0));
        if (queued != stored + 1) {
            state.SkipWithError("the stored events were not loaded");
            loaded = false;
        }
        state.ResumeTiming();
    }
    bench::addRound("configure_" + std::to_string(stored) + "_stored_ms",
                    loaded ? ms / static_cast<double>(state.iterations()) : bench::kNoFigure, 2,
                    "configure() over a store that holds " + bench::grouped(stored) +
                        " undelivered events (ms)");
}
BENCHMARK(BM_ConfigureWithStoredEvents)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}
