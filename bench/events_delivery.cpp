// End to end: a burst of 100,000 events (or as many as the first argument says, such as
// 1000000; a second argument names a service to use instead of its own; `linear` compares
// 100,000 with 1,000,000) recorded from four
// threads, with a background move in
// the middle, until the service has every one. The service runs in a child process, so the
// figures below are the library's own: process CPU per delivered event, peak RSS, bytes written
// to the store against the events' stored size, and how the events were batched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>

#include "BenchSupport.hpp"
#include "events/EventRecord.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
using namespace nimbrel;

namespace {

constexpr int kThreads = 4;

// The child: a loopback service that, when asked, reports the batch sizes it received.
[[noreturn]] void serve(int toParent, int fromParent) {
    test::LoopbackService service;
    std::string port = std::to_string(service.port()) + "\n";
    (void)!::write(toParent, port.data(), port.size());
    char command = 0;
    (void)!::read(fromParent, &command, 1);
    std::vector<std::size_t> sizes;
    for (const auto& r : service.requests()) {
        auto body = boost::json::parse(r.body).as_object();
        sizes.push_back(body.contains("events") ? body.at("events").as_array().size() : 1);
    }
    std::sort(sizes.begin(), sizes.end());
    std::size_t events = 0;
    std::size_t full = 0;
    for (std::size_t s : sizes) {
        events += s;
        full += s == 100 ? 1 : 0;
    }
    std::string report = std::to_string(sizes.size()) + " " + std::to_string(events) + " " +
                         std::to_string(full) + " " +
                         std::to_string(sizes.empty() ? 0 : sizes.front()) + " " +
                         std::to_string(sizes.empty() ? 0 : sizes[sizes.size() / 2]) + " " +
                         std::to_string(sizes.empty() ? 0 : sizes.back()) + "\n";
    (void)!::write(toParent, report.data(), report.size());
    std::_Exit(0);
}

// `linear`: runs this program three times at 100,000 and three times at 1,000,000 events and
// prints the medians side by side, so that whether the store's cost per event and the memory
// stay flat as the burst grows is read off one run.
int compareSizes(const char* self) {
    struct Figures {
        std::vector<double> bytes, rss, cpu;
        double storedForm = 0;
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto after = [](const std::string& text, const char* key) {
        auto at = text.find(key);
        return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + std::strlen(key));
    };
    std::map<long, Figures> bySize;
    for (int round = 0; round < 3; ++round) {
        for (long size : {100'000L, 1'000'000L}) {
            std::string command = std::string(self) + " " + std::to_string(size);
            FILE* out = ::popen(command.c_str(), "r");
            if (out == nullptr) {
                return 2;
            }
            std::string text;
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
                text += buffer;
            }
            if (::pclose(out) != 0) {
                std::fprintf(stderr, "the run of %ld events failed:\n%s", size, text.c_str());
                return 1;
            }
            Figures& f = bySize[size];
            f.bytes.push_back(after(text, "bytes written per event: "));
            f.rss.push_back(after(text, "peak RSS: "));
            f.cpu.push_back(after(text, "process CPU per delivered event: "));
            f.storedForm = after(text, "(stored form ");
        }
    }
    for (auto& [size, f] : bySize) {
        std::printf(
            "%7ld events: bytes written per event %.0f (%.2fx the stored form; limit 2.5x), "
            "peak RSS %.1f MB, CPU %.2f us\n",
            size, median(f.bytes), f.storedForm > 0 ? median(f.bytes) / f.storedForm : 0.0,
            median(f.rss), median(f.cpu));
    }
    const double small = median(bySize[100'000].bytes);
    const double large = median(bySize[1'000'000].bytes);
    std::printf("bytes per event at 1M / at 100k: %.3f (limit 1.10)\n",
                small > 0 ? large / small : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "linear") {
        return compareSizes(argv[0]);
    }
    const long asked = argc > 1 ? std::atol(argv[1]) : 100'000;
    const int kEach = static_cast<int>(std::max(1L, asked / kThreads));
    const std::size_t kTotal = static_cast<std::size_t>(kThreads) * static_cast<std::size_t>(kEach);
    const auto total = static_cast<double>(kTotal);
    const char* external = argc > 2 ? argv[2] : nullptr;
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    pid_t child = -1;
    std::string url;
    if (external) {
        url = external;
    } else {
        if (::pipe(up) != 0 || ::pipe(down) != 0) {
            return 2;
        }
        child = ::fork();  // before this process has any thread of its own
        if (child == 0) {
            serve(up[1], down[0]);
        }
        url = "http://127.0.0.1:" + bench::readLine(up[0]);
    }

    test::TempDir dir;
    auto client = NetworkClient::create(url, "bench");
    auto store = KeyValueStore::open(dir.file("d.sqlite"));
    auto tracker = EventTracker::create(client, store, MainThread([](auto) {}), nullptr);
    const StringMap data{{"level", "12"}, {"mode", "ranked"}};
    const std::size_t storedForm =
        kTotal * EventRecord::encodedSize("level_complete", false, &data);

    const double cpuStart = bench::processCpuSeconds();
    const std::uint64_t writtenStart = bench::bytesWritten();
    const auto wallStart = std::chrono::steady_clock::now();
    // The largest the queue's records in memory grew, sampled every 5 ms.
    std::atomic<bool> sampling{true};
    std::size_t largestResident = 0;
    std::thread sampler([&] {
        while (sampling) {
            largestResident = std::max(largestResident, tracker->residentBytes());
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> threads;
    std::vector<double> recordingCpu(kThreads, 0.0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const double start = bench::threadCpuSeconds();
            for (int i = 0; i < kEach; ++i) {
                tracker->track("level_complete", std::nullopt, data);
                if (t == 0 && i == kEach / 2) {
                    // The application moves to the background in the middle of the burst.
                    tracker->storeNow(std::chrono::steady_clock::now() + 2s);
                    tracker->flush();
                }
            }
            recordingCpu[t] = bench::threadCpuSeconds() - start;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto outcome = tracker->flushAndWait(std::chrono::steady_clock::now() + 120s);
    sampling = false;
    sampler.join();
    const auto byThread = bench::threadCpuSecondsByName();
    tracker->stop(std::chrono::steady_clock::now() + 10s);
    // Closing checkpoints what the log still holds: the store's whole cost is counted, also
    // for a burst too small to reach a checkpoint of its own.
    store->close();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = bench::processCpuSeconds() - cpuStart;
    const double written = static_cast<double>(bench::bytesWritten() - writtenStart);

    if (external) {
        // For the floor comparison: one figure, read by bench_events_floor_ratio.
        std::printf("cpu_us_per_event %.3f\n", cpu / total * 1e6);
        return outcome == EventTracker::FlushOutcome::delivered ? 0 : 1;
    }
    (void)!::write(down[1], "r", 1);
    std::string report = bench::readLine(up[0]);
    ::waitpid(child, nullptr, 0);
    std::size_t requests = 0, events = 0, full = 0, smallest = 0, median = 0, largest = 0;
    std::sscanf(report.c_str(), "%zu %zu %zu %zu %zu %zu", &requests, &events, &full, &smallest,
                &median, &largest);

    std::printf("burst of %zu events from %d threads, delivered in %.2f s\n", kTotal, kThreads,
                wall);
    std::printf(
        "  requests: %zu (full batches of 100: %zu; smallest %zu, median %zu, largest %zu)\n",
        requests, full, smallest, median, largest);
    std::printf("  events received: %zu, outcome: %s\n", events,
                outcome == EventTracker::FlushOutcome::delivered ? "delivered" : "NOT delivered");
    std::printf("  process CPU per delivered event: %.2f us (limit 2)\n", cpu / total * 1e6);
    double recording = 0;
    for (double c : recordingCpu) {
        recording += c;
    }
    std::printf("    of which recording threads %.2f us", recording / total * 1e6);
    for (const auto& [name, seconds] : byThread) {
        if (name.rfind("nimbrel-", 0) == 0) {
            std::printf(", %s %.2f us", name.c_str(), seconds / total * 1e6);
        }
    }
    std::printf("\n");
    std::printf("  peak RSS: %.1f MB (limit 64); the queue's records in memory at most %.1f MB\n",
                bench::peakRssMegabytes(), static_cast<double>(largestResident) / 1e6);
    std::printf(
        "  bytes written to the store: %.1f MB = %.2fx the events' stored %.1f MB (limit 2.5x)\n",
        written / 1e6, written / static_cast<double>(storedForm),
        static_cast<double>(storedForm) / 1e6);
    std::printf("  bytes written per event: %.0f (stored form %.0f)\n", written / total,
                static_cast<double>(storedForm) / total);
    return events == kTotal && outcome == EventTracker::FlushOutcome::delivered ? 0 : 1;
}
