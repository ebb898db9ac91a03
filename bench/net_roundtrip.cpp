// The cost of a post on a warm connection, next to the plainest libcurl request that does the
// same exchange (one easy handle, reused), both against the loopback service in the same run.
// Each benchmark runs many short rounds of each kind alternately and reports medians, so that a
// noisy neighbour on the machine moves both sides alike.
//
// `ratio` is a post in a run of them (from the second post of a round to the end of its last):
// what a task that posts back to back pays per post. `ratio_whole_round` adds the round's start
// and end, which wake a pool thread, the network thread and the waiting bench thread once per
// round, and which raw libcurl on the bench thread does not pay.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "Budget.hpp"
#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"
#include "support/LoopbackService.hpp"

namespace {

namespace bench = nimbrel::bench;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 41;
constexpr int kPostsPerRound = 25;

nimbrel::test::LoopbackService& service() {
    static nimbrel::test::LoopbackService s;
    return s;
}

const boost::json::object& body() {
    static const boost::json::object b{{"short_code", "abc123"}};
    return b;
}

const std::string& bodyText() {
    static const std::string text = boost::json::serialize(body());
    return text;
}

double microsecondsEach(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::micro>(elapsed).count() / count;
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
              "User-Agent: NimbrelSDK/1.0.6 iOS", "Accept:", "Expect:"}) {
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

// A round of posts: how many succeeded, and the time from the second post's start to the last
// one's end.
struct Round {
    int ok = 0;
    Clock::time_point second;
    Clock::time_point end;
};

// `count` posts in a row from one task on the pool. As the library's own tasks make them, each
// resumes the task on the network thread.
nimbrel::Task<Round> postsInARow(std::shared_ptr<nimbrel::NetworkClient> client, int count) {
    Round round;
    for (int i = 0; i < count; ++i) {
        if (i == 1) {
            round.second = Clock::now();
        }
        nimbrel::HttpResult result = co_await client->post("/v1/resolve", bodyText());
        round.ok += result ? 1 : 0;
    }
    round.end = Clock::now();
    co_return round;
}

// `count` posts in a row, each started from the previous one's callback on the network thread.
struct CallbackChain {
    std::shared_ptr<nimbrel::NetworkClient> client;
    int count = 0;
    int started = 0;
    Round round;
    std::promise<Round> done;

    void next() {
        if (++started == 2) {
            round.second = Clock::now();
        }
        client->post("/v1/resolve", body(), [this](nimbrel::HttpResult result) {
            round.ok += result ? 1 : 0;
            if (started == count) {
                round.end = Clock::now();
                done.set_value(round);
            } else {
                next();
            }
        });
    }
};

Round chainedPosts(const std::shared_ptr<nimbrel::NetworkClient>& client, int count) {
    CallbackChain chain;
    chain.client = client;
    chain.count = count;
    auto future = chain.done.get_future();
    chain.next();
    return future.get();
}

// `check` names the budget: a post in a run of them at most 1.2 times a raw libcurl post;
// `form` says how the client's posts were made.
template <typename ClientRound>
void compareWithRawCurl(benchmark::State& state, const char* check, const char* form,
                        ClientRound clientRound) {
    auto client = nimbrel::NetworkClient::create(service().url(), "bench", noRetries());
    RawCurl raw;
    if (clientRound(client, 10).ok != 10 || !raw.post()) {  // both connections warm
        state.SkipWithError("the loopback service did not answer");
        return;
    }
    std::vector<double> clientUs, rawUs, ratios, wholeUs, wholeRatios;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto t0 = Clock::now();
            const Round posts = clientRound(client, kPostsPerRound);
            auto t1 = Clock::now();
            bool rawOk = true;
            for (int i = 0; i < kPostsPerRound; ++i) {
                rawOk = raw.post() && rawOk;
            }
            auto t2 = Clock::now();
            if (posts.ok != kPostsPerRound || !rawOk) {
                state.SkipWithError("a request failed");
                bench::addRound(check, bench::kNoFigure, 1.2, "a request failed");
                return;
            }
            rawUs.push_back(microsecondsEach(t2 - t1, kPostsPerRound));
            clientUs.push_back(microsecondsEach(posts.end - posts.second, kPostsPerRound - 1));
            ratios.push_back(clientUs.back() / rawUs.back());
            bench::addRound(
                check, ratios.back(), 1.2,
                std::string("a warm post in a run of them / a raw libcurl post, ") + form);
            wholeUs.push_back(microsecondsEach(t1 - t0, kPostsPerRound));
            wholeRatios.push_back(wholeUs.back() / rawUs.back());
            service().clearRequests();
        }
    }
    state.counters["client_us"] = bench::median(clientUs);
    state.counters["raw_curl_us"] = bench::median(rawUs);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["whole_round_us"] = bench::median(wholeUs);
    state.counters["ratio_whole_round"] = bench::median(wholeRatios);
}

// What a library task pays: the hop to the network thread; it resumes where the answer is read.
void BM_WarmPostVersusRawCurl(benchmark::State& state) {
    compareWithRawCurl(state, "warm_post_awaited_per_raw_curl", "awaited by a task",
                       [](const std::shared_ptr<nimbrel::NetworkClient>& client, int n) {
                           auto future = boost::asio::co_spawn(nimbrel::backgroundExecutor(),
                                                               postsInARow(client, n),
                                                               boost::asio::use_future);
                           return future.get();
                       });
}
BENCHMARK(BM_WarmPostVersusRawCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The engine alone: the answer is taken where it arrives.
void BM_WarmPostCallbackVersusRawCurl(benchmark::State& state) {
    compareWithRawCurl(state, "warm_post_callback_per_raw_curl",
                       "each from the last one's callback", chainedPosts);
}
BENCHMARK(BM_WarmPostCallbackVersusRawCurl)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ConnectionsFor100SequentialPosts(benchmark::State& state) {
    double connections = 0;
    for (auto _ : state) {
        auto client = nimbrel::NetworkClient::create(service().url(), "bench", noRetries());
        const std::size_t before = service().connectionCount();
        auto future = boost::asio::co_spawn(nimbrel::backgroundExecutor(), postsInARow(client, 100),
                                            boost::asio::use_future);
        if (future.get().ok != 100) {
            state.SkipWithError("a request failed");
            bench::addRound("connections_for_100_posts", bench::kNoFigure, 1, "a request failed");
            return;
        }
        const auto opened = static_cast<double>(service().connectionCount() - before);
        connections += opened;
        bench::addRound("connections_for_100_posts", opened, 1,
                        "connections a new client opens for 100 posts in a row");
    }
    service().clearRequests();
    // 1 when connections are kept alive.
    state.counters["connections"] = connections / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConnectionsFor100SequentialPosts)->UseRealTime()->Iterations(5);

// Threads of this process, less the loopback service's own.
std::size_t clientSideThreads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += !name.empty() && name.rfind("loopback", 0) != 0;
    }
    return n;
}

void BM_ThousandConcurrentPosts(benchmark::State& state) {
    auto client = nimbrel::NetworkClient::create(service().url(), "bench", noRetries());
    auto warm = boost::asio::co_spawn(nimbrel::backgroundExecutor(), postsInARow(client, 1),
                                      boost::asio::use_future);
    warm.get();
    const std::size_t before = clientSideThreads();
    std::size_t peak = before;
    for (auto _ : state) {
        std::vector<std::future<nimbrel::HttpResult>> posts;
        posts.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            posts.push_back(boost::asio::co_spawn(nimbrel::backgroundExecutor(),
                                                  client->post("/v1/events", bodyText()),
                                                  boost::asio::use_future));
        }
        for (auto& post : posts) {
            while (post.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
                peak = std::max(peak, clientSideThreads());
            }
            if (!post.get()) {
                state.SkipWithError("a request failed");
                bench::addRound("threads_for_1000_posts", bench::kNoFigure, 0, "a request failed");
                return;
            }
        }
        peak = std::max(peak, clientSideThreads());
        bench::addRound("threads_for_1000_posts", static_cast<double>(peak - before), 0,
                        "threads added while 1,000 posts are in flight");
    }
    service().clearRequests();
    state.counters["extra_threads"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_ThousandConcurrentPosts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return nimbrel::bench::runBenchmarks(argc, argv);
}
