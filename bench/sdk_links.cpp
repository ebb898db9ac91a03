// Link handling end to end: handleURL until the callback ran on the main thread, on a warm
// connection, against a raw libcurl POST to the same loopback service in the same run (alone,
// and with the main thread's own hop added). Short rounds of each alternate; medians.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <dirent.h>

#include <curl/curl.h>

#include "Budget.hpp"
#include "net/NetworkClient.hpp"
#include "sdk/Sdk.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

namespace bench = nimbrel::bench;

constexpr const char* kAnswer = R"({"matched":true,"deeplink_path":"/p","deeplink_data":{}})";

// Threads of this process, less the loopback service's own (and any that ended meanwhile).
std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += !name.empty() && name.rfind("loopback", 0) != 0;
        }
        ::closedir(d);
    }
    return n;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Raw POSTs with one reused easy handle (a warm connection).
class RawPost {
  public:
    explicit RawPost(const std::string& url)
        : curl_(curl_easy_init()),
          headers_(curl_slist_append(nullptr, "Content-Type: application/json")),
          url_(url + "/v1/resolve") {
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, R"({"short_code":"abc"})");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_perform(curl_);  // warm the connection
    }
    ~RawPost() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    RawPost(const RawPost&) = delete;
    RawPost& operator=(const RawPost&) = delete;

    // Mean seconds per POST over `rounds` of them.
    double seconds(int rounds) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            curl_easy_perform(curl_);
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return elapsed.count() / rounds;
    }

  private:
    CURL* curl_;
    curl_slist* headers_;
    std::string url_;
};

struct Host {
    Host() {
        nimbrel::test::Reply reply;
        reply.body = kAnswer;
        service.script("/v1/resolve", {reply});
        nimbrel::SdkOptions options;
        options.host.mainThreadDispatcher = loop.dispatcher();
        options.host.storePath = dir.file("bench.sqlite");
        options.host.serviceBaseURL = service.url();
        options.batchInterval = 3600;
        sdk = nimbrel::Sdk::create(options);
        sdk->configure("bench-key");
        sdk->onDeepLink([this](const nimbrel::DeepLinkData&) { ++callbacks; });
    }
    nimbrel::test::TempDir dir;
    nimbrel::test::LoopbackService service;
    nimbrel::RunLoop loop;
    std::shared_ptr<nimbrel::Sdk> sdk;
    std::atomic<long> callbacks{0};
};

// The main thread's own hop: from another thread's post until the step runs in the loop.
double mainHopSeconds(nimbrel::RunLoop& loop, int rounds) {
    std::vector<double> hops;
    for (int i = 0; i < rounds; ++i) {
        std::atomic<bool> ran{false};
        std::chrono::steady_clock::time_point posted;
        std::chrono::steady_clock::time_point reached;
        std::thread other([&] {
            std::this_thread::sleep_for(200us);  // the loop is waiting by then
            posted = std::chrono::steady_clock::now();
            loop.post([&] {
                reached = std::chrono::steady_clock::now();
                ran = true;
            });
        });
        loop.runUntil([&] { return ran.load(); }, 10s);
        other.join();
        hops.push_back(std::chrono::duration<double>(reached - posted).count());
    }
    return bench::median(hops);
}

// handleURL until the callback ran, in short rounds alternating with raw libcurl POSTs and the
// main thread's hops; each round's ratio is taken against its own raw POSTs and hops. The budget
// is against both: raw libcurl alone ends on the thread that posted, while the callback must
// reach the main thread.
void BM_HandleUrlToCallback(benchmark::State& state) {
    Host host;
    host.sdk->handleURL("app:///c/warm");
    host.loop.runUntil([&] { return host.callbacks == 1; }, 10s);
    long expected = 1;
    RawPost rawPost(host.service.url());
    std::vector<double> links, raws, calls, hops, ratios;
    for (auto _ : state) {
        for (int round = 0; round < 41; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) {
                auto called = std::chrono::steady_clock::now();
                host.sdk->handleURL("app:///c/abc");
                calls.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - called)
                        .count());
                ++expected;
                if (!host.loop.runUntil([&] { return host.callbacks == expected; }, 10s)) {
                    state.SkipWithError("a link did not resolve");
                    bench::addRound("handle_url_per_raw_curl_and_main_hop", bench::kNoFigure, 1.2,
                                    "a link did not resolve");
                    return;
                }
            }
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            links.push_back(elapsed.count() / 20);
            raws.push_back(rawPost.seconds(20));
            hops.push_back(mainHopSeconds(host.loop, 5));
            ratios.push_back(links.back() / (raws.back() + hops.back()));
            bench::addRound("handle_url_per_raw_curl_and_main_hop", ratios.back(), 1.2,
                            "handleURL until the callback ran / a raw libcurl post and a hop to "
                            "the main thread");
        }
    }
    const double link = bench::median(links);
    const double raw = bench::median(raws);
    const double hop = bench::median(hops);
    state.counters["link_us"] = link * 1e6;
    state.counters["raw_curl_us"] = raw * 1e6;
    state.counters["main_hop_us"] = hop * 1e6;
    // What handleURL itself holds up the caller's thread for.
    state.counters["handle_url_call_us"] = bench::median(calls) * 1e6;
    state.counters["ratio_vs_raw_curl"] = link / raw;
    state.counters["ratio_vs_raw_plus_main_hop"] = bench::median(ratios);
}
BENCHMARK(BM_HandleUrlToCallback)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandLinksAtOnce(benchmark::State& state) {
    Host host;
    host.sdk->handleURL("app:///c/warm");
    host.loop.runUntil([&] { return host.callbacks == 1; }, 10s);
    std::size_t before = threadCount();
    std::size_t peak = before;
    for (auto _ : state) {
        long target = host.callbacks + 1000;
        for (int i = 0; i < 1000; ++i) {
            host.sdk->handleURL("app:///c/code" + std::to_string(i));
        }
        host.loop.runUntil(
            [&] {
                peak = std::max(peak, threadCount());
                return host.callbacks >= target;
            },
            60s);
        if (host.callbacks < target) {
            state.SkipWithError("not every link resolved");
            bench::addRound("threads_for_1000_links", bench::kNoFigure, 0,
                            "not every link resolved");
            break;
        }
        bench::addRound("threads_for_1000_links", static_cast<double>(peak - before), 0,
                        "threads added while 1,000 links resolve at once");
    }
    state.counters["extra_threads"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_ThousandLinksAtOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}
