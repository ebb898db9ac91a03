// The cost of a post on a warm connection, next to the plainest libcurl request that does the
// same exchange, both against the loopback service in the same run.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"
#include "support/LoopbackService.hpp"

namespace {

using Clock = std::chrono::steady_clock;

nimbrel::test::LoopbackService& service() {
    static nimbrel::test::LoopbackService s;
    return s;
}

const boost::json::object& body() {
    static const boost::json::object b{{"short_code", "abc123"}};
    return b;
}

bool post(const std::shared_ptr<nimbrel::NetworkClient>& client) {
    auto future =
        boost::asio::co_spawn(nimbrel::backgroundExecutor(), client->post("/v1/resolve", body()),
                              boost::asio::use_future);
    return static_cast<bool>(future.get());
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// One easy handle, reused: its connection stays open between requests.
class RawCurl {
  public:
    RawCurl() : easy_(curl_easy_init()), body_(boost::json::serialize(body())) {
        for (const char* line :
             {"X-API-Key: bench", "Content-Type: application/json",
              "User-Agent: NimbrelSDK/" NIMBREL_VERSION_STRING " iOS", "Accept:", "Expect:"}) {
            headers_ = curl_slist_append(headers_, line);
        }
        url_ = service().url() + "/v1/resolve";
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
    }
    ~RawCurl() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    RawCurl(const RawCurl&) = delete;
    RawCurl& operator=(const RawCurl&) = delete;

    bool post() { return curl_easy_perform(easy_) == CURLE_OK; }

  private:
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string url_;
    std::string body_;
};

nimbrel::RetryPolicy noRetries() {
    nimbrel::RetryPolicy policy;
    policy.waits.clear();
    return policy;
}

void BM_PostVersusRawCurl(benchmark::State& state) {
    auto client = nimbrel::NetworkClient::create(service().url(), "bench", noRetries());
    // The client's first post also initialises libcurl (on its network thread), before this
    // thread makes an easy handle of its own.
    if (!post(client)) {
        state.SkipWithError("the loopback service did not answer");
        return;
    }
    RawCurl raw;
    raw.post();
    Clock::duration clientTime{}, rawTime{};
    std::size_t requests = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool a = post(client);
        auto t1 = Clock::now();
        bool b = raw.post();
        auto t2 = Clock::now();
        if (!a || !b) {
            state.SkipWithError("a request failed");
            return;
        }
        clientTime += t1 - t0;
        rawTime += t2 - t1;
        if (++requests % 10000 == 0) {
            service().clearRequests();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    const double clientUs = std::chrono::duration<double, std::micro>(clientTime).count() / n;
    const double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / n;
    state.counters["client_us"] = clientUs;
    state.counters["raw_curl_us"] = rawUs;
    state.counters["ratio"] = clientUs / rawUs;
}
BENCHMARK(BM_PostVersusRawCurl)->UseRealTime()->MinTime(2.0);

void BM_ConnectionsFor100SequentialPosts(benchmark::State& state) {
    double connections = 0;
    for (auto _ : state) {
        auto client = nimbrel::NetworkClient::create(service().url(), "bench", noRetries());
        const std::size_t before = service().connectionCount();
        for (int i = 0; i < 100; ++i) {
            if (!post(client)) {
                state.SkipWithError("a request failed");
                return;
            }
        }
        connections += static_cast<double>(service().connectionCount() - before);
    }
    service().clearRequests();
    // 1 when connections are kept alive.
    state.counters["connections"] = connections / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConnectionsFor100SequentialPosts)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
