// Link handling end to end: handleURL until the callback ran on the main thread, on a warm
// connection, against a raw libcurl POST to the same loopback service in the same run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <dirent.h>
#include <atomic>
#include <chrono>

#include <curl/curl.h>

#include "sdk/Sdk.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace {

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

// Mean seconds per raw POST with one reused easy handle (a warm connection).
double rawCurlSeconds(const std::string& url, int rounds) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, (url + "/v1/resolve").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"short_code":"abc"})");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);  // warm the connection
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        curl_easy_perform(curl);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return elapsed.count() / rounds;
}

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

void BM_HandleUrlToCallback(benchmark::State& state) {
    Host host;
    host.sdk->handleURL("app:///c/warm");
    host.loop.runUntil([&] { return host.callbacks == 1; }, 10s);
    long expected = 1;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        host.sdk->handleURL("app:///c/abc");
        ++expected;
        if (!host.loop.runUntil([&] { return host.callbacks == expected; }, 10s)) {
            state.SkipWithError("a link did not resolve");
            break;
        }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    double perLink = elapsed.count() / static_cast<double>(state.iterations());
    double raw = rawCurlSeconds(host.service.url(), 200);
    state.counters["raw_curl_us"] = raw * 1e6;
    state.counters["link_us"] = perLink * 1e6;
    state.counters["ratio_vs_raw_curl"] = perLink / raw;
}
BENCHMARK(BM_HandleUrlToCallback)->Unit(benchmark::kMicrosecond)->Iterations(500);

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
            break;
        }
    }
    state.counters["extra_threads"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_ThousandLinksAtOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
