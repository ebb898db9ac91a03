// End to end: 100,000 events recorded from four threads until the loopback service has
// received every one of them.
#include <benchmark/benchmark.h>

#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

using namespace nimbrel;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t eventsReceived(const test::LoopbackService& service) {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
        auto body = boost::json::parse(r.body).as_object();
        n += body.contains("events") ? body.at("events").as_array().size() : 1;
    }
    return n;
}

void BM_DeliverFromFourThreads(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25'000;
    constexpr std::size_t kTotal = kThreads * kEach;
    std::size_t requests = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        test::LoopbackService service;
        RetryPolicy policy;
        policy.waits = {};
        auto client = NetworkClient::create(service.url(), "bench", policy);
        auto storage = std::make_shared<Storage>(KeyValueStore::open(dir.file("d.sqlite")));
        auto tracker = EventTracker::create(client, storage, MainThread([](auto) {}), nullptr);
        state.ResumeTiming();

        double cpuStart = processCpuSeconds();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    tracker->track("bench.event", std::nullopt, std::nullopt);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        // The remainder below the threshold goes out with one more flush, as a tick would.
        test::waitUntil([&] { return tracker.use_count() == 1; }, 60s);
        boost::asio::co_spawn(backgroundExecutor(), tracker->flush(), boost::asio::use_future)
            .wait_for(60s);
        cpu += processCpuSeconds() - cpuStart;

        state.PauseTiming();
        std::size_t received = eventsReceived(service);
        requests += service.requests().size();
        if (received != kTotal) {
            state.SkipWithError("not every event arrived exactly once");
        }
        state.ResumeTiming();
    }
    auto events = static_cast<double>(kTotal) * static_cast<double>(state.iterations());
    state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_event"] = cpu / events * 1e6;
    state.counters["requests_per_event"] = static_cast<double>(requests) / events;
}
BENCHMARK(BM_DeliverFromFourThreads)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
