// The spread of one recording's cost on 1, 4 and 8 threads: mean, p50, p99 and p99.9 of
// track() against two loops measured in the same run, each call timed alike (the clock reads
// around a call are in every figure):
//   bare       each thread its own lock, a clock read and a push_back (uncontended);
//   one lock   the same checks and encoding as track(), then one shared adaptive lock around
//              an append of the encoded record to one buffer.
// Each round runs the three in turn on fresh state; the figures are medians over the rounds. The
// budget is on the mean against bare: what the public call may cost on 1, 4 and 8 threads, which
// this call is a part of.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Budget.hpp"
#include "events/EventDelivery.hpp"
#include "events/EventRecord.hpp"
#include "events/EventTracker.hpp"
#include "platform/AdaptiveMutex.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Text.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace nimbrel;

namespace {

constexpr int kCallsPerThread = 50'000;
constexpr int kRounds = 5;

struct Figures {
    double mean = 0, p50 = 0, p99 = 0, p999 = 0;
};

// Runs `call(thread)` kCallsPerThread times on each of `threads` threads, all starting at once;
// every call's duration in nanoseconds.
Figures run(int threads, const std::function<void(int)>& call) {
    std::vector<std::vector<float>> took(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto& mine = took[static_cast<std::size_t>(t)];
            mine.reserve(kCallsPerThread);
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                auto start = std::chrono::steady_clock::now();
                call(t);
                mine.push_back(std::chrono::duration<float, std::nano>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
            }
        });
    }
    while (ready != threads) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& w : workers) {
        w.join();
    }
    std::vector<float> all;
    for (auto& v : took) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    Figures f;
    double sum = 0;
    for (float v : all) {
        sum += v;
    }
    f.mean = sum / static_cast<double>(all.size());
    auto at = [&](double q) {
        return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))];
    };
    f.p50 = at(0.5);
    f.p99 = at(0.99);
    f.p999 = at(0.999);
    return f;
}

struct BareBaseline {
    struct alignas(64) PerThread {
        std::mutex mutex;
        struct Value {
            double timestamp;
            const char* name;
        };
        std::vector<Value> queue;
    };
    std::vector<std::unique_ptr<PerThread>> threads;
    explicit BareBaseline(int n) {
        for (int i = 0; i < n; ++i) {
            threads.push_back(std::make_unique<PerThread>());
        }
    }
    void call(int t) {
        PerThread& mine = *threads[static_cast<std::size_t>(t)];
        double now = EventPayload::now();
        std::lock_guard<std::mutex> lock(mine.mutex);
        mine.queue.push_back({now, "purchase"});
    }
};

// The same work as a recording, then one lock around an append of the record to a run of
// 64 KiB blocks (a block never grows, so no append copies what is already there).
struct OneLock {
    static constexpr std::size_t kBlock = 64 * 1024;
    AdaptiveMutex lock;
    std::vector<std::string> blocks;
    std::vector<std::uint32_t> ends;
    OneLock() { ends.reserve(8 * 400'000); }
    void call(std::string_view name) {
        if (!text::isValidUtf8(name)) {
            return;
        }
        const std::size_t size = EventRecord::encodedSize(name, false, nullptr);
        char encoded[512];
        EventRecord::encodeInto(encoded, name, std::nullopt, nullptr, EventPayload::now());
        std::lock_guard<AdaptiveMutex> guard(lock);
        if (blocks.empty() || blocks.back().size() + size > kBlock) {
            blocks.emplace_back().reserve(kBlock);
        }
        blocks.back().append(encoded, size);
        ends.push_back(static_cast<std::uint32_t>(blocks.back().size()));
    }
};

// A tracker that writes its journal and delivers to a loopback service, as in the product.
struct Rig {
    test::TempDir dir;
    std::shared_ptr<EventTracker> tracker;
    explicit Rig(const test::LoopbackService& service) {
        RetryPolicy policy;
        policy.waits = {};
        tracker = EventTracker::create(
            std::make_shared<EventDelivery>(NetworkClient::create(service.url(), "bench", policy)),
            KeyValueStore::open(dir.file("s.sqlite")), MainThread([](auto) {}), nullptr);
    }
};

Figures median(std::vector<Figures> rounds) {
    auto pick = [&](double Figures::*field) {
        std::vector<double> v;
        for (auto& f : rounds) {
            v.push_back(f.*field);
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {pick(&Figures::mean), pick(&Figures::p50), pick(&Figures::p99), pick(&Figures::p999)};
}

}  // namespace

int main() {
    test::LoopbackService service;
    std::printf("%-8s %-9s %9s %9s %9s %9s   (ns per call, median of %d rounds)\n", "threads",
                "what", "mean", "p50", "p99", "p99.9", kRounds);
    for (int threads : {1, 4, 8}) {
        std::vector<Figures> bare, lock, track;
        for (int round = 0; round < kRounds; ++round) {
            {
                BareBaseline b(threads);
                bare.push_back(run(threads, [&](int t) { b.call(t); }));
            }
            {
                OneLock l;
                lock.push_back(run(threads, [&](int) { l.call("purchase"); }));
            }
            {
                Rig rig(service);
                track.push_back(run(threads, [&](int) {
                    rig.tracker->track("purchase", std::nullopt, std::nullopt);
                }));
                rig.tracker->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            }
            bench::addRound("track_mean_per_bare_" + std::to_string(threads) + "_threads",
                            track.back().mean / bare.back().mean,
                            threads == 1   ? 1.5
                            : threads == 4 ? 2.0
                                           : 2.5,
                            "the mean track() / the mean bare call, " + std::to_string(threads) +
                                " thread" + (threads == 1 ? "" : "s"));
        }
        const Figures b = median(bare), l = median(lock), t = median(track);
        auto line = [&](const char* what, const Figures& f) {
            std::printf("%-8d %-9s %9.1f %9.1f %9.1f %9.1f\n", threads, what, f.mean, f.p50, f.p99,
                        f.p999);
        };
        line("bare", b);
        line("one lock", l);
        line("track", t);
        std::printf("%-8d %-9s %9.2f %9.2f %9.2f %9.2f\n", threads, "track/bare", t.mean / b.mean,
                    t.p50 / b.p50, t.p99 / b.p99, t.p999 / b.p999);
        std::printf("%-8d %-9s %9.2f %9.2f %9.2f %9.2f\n", threads, "track/lock", t.mean / l.mean,
                    t.p50 / l.p50, t.p99 / l.p99, t.p999 / l.p999);
    }
    return bench::reportBudgets();
}
