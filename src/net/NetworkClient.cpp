// NetworkClient: libcurl's process-wide init, a post's URL and headers, its two forms (awaited,
// resumed on the network thread, and with a callback), and the line for a refused key.
#include "net/NetworkClient.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "net/CurlEngine.hpp"
#include "net/NetworkErrors.hpp"
#include "net/Request.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace asio = boost::asio;

namespace nimbrel {

namespace {

// Hands the result to the awaiting task on its own executor: one hop from the network thread.
template <typename Handler>
class ResumeAwaiter final : public net::Completion {
  public:
    explicit ResumeAwaiter(Handler handler) : handler_(std::move(handler)) {}

    void operator()(HttpResult result) override {
        auto executor = asio::get_associated_executor(handler_, backgroundExecutor());
        asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    }

  private:
    Handler handler_;
};

// Resumes the awaiting task right on the network thread when the loop hands the result over,
// so that what it sends next is taken up there at once; elsewhere (an immediate failure on the
// caller's thread) as ResumeAwaiter does.
template <typename Handler>
class ResumeOnNetwork final : public net::Completion {
  public:
    explicit ResumeOnNetwork(Handler handler) : handler_(std::move(handler)) {}

    void operator()(HttpResult result) override {
        if (net::CurlEngine::handingOverOnThisThread()) {
            std::move(handler_)(std::move(result));
            return;
        }
        ResumeAwaiter<Handler>(std::move(handler_))(std::move(result));
    }

  private:
    Handler handler_;
};

class CallBack final : public net::Completion {
  public:
    CallBack(NetworkClient::Callback done, std::shared_ptr<NetworkClient> client)
        : done_(std::move(done)), client_(std::move(client)) {}

    void operator()(HttpResult result) override {
        try {
            if (done_) {
                done_(std::move(result));
            }
        } catch (...) {
            // A callback that throws must not end the network thread (nor the host).
        }
    }

  private:
    NetworkClient::Callback done_;
    std::shared_ptr<NetworkClient> client_;  // a post in flight keeps its client
};

// A named initiation rather than a lambda in the co_await expression: GCC 12 mishandles
// temporaries captured there.
struct SubmitInitiation {
    template <typename Handler>
    void operator()(Handler handler, net::CurlEngine* engine,
                    std::shared_ptr<const net::Request> request) const {
        engine->submit(std::move(request),
                       std::make_unique<ResumeOnNetwork<Handler>>(std::move(handler)));
    }
};

// A path of these characters, appended to a service URL, stays within its last part (path,
// query or fragment) and leaves its scheme, host and port as they were: the result is a
// service URL too. The library's own paths are all of this kind.
bool isPlainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                           c == '~';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// A request's URL and headers stay under this: libcurl fails a larger head on every attempt
// (over 1 MiB, with "Out of memory"), so it is refused at once instead of retried.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_FAILED_INIT;

// A refused key fails every request: the first refusal says so, once per process, where the
// failure lines name only the failure.
void sayKeyRefused(long status, const std::string& shownKey) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        NimbrelLog::error("서비스가 API 키를 거부했습니다 (HTTP " + std::to_string(status) +
                          ", apiKey: " + shownKey + "...)");
    }
}

}  // namespace

NetworkClient::NetworkClient(std::string baseURL, std::string apiKey, RetryPolicy policy,
                             TlsRoots roots)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), policy_(std::move(policy)) {
    if (!baseURL_.empty() && baseURL_.back() == '/') {
        baseURL_.pop_back();
    }
    baseIsServiceURL_ = net::isServiceURL(baseURL_);
    std::vector<std::string> lines = net::headerLines(apiKey_, kUserAgent);
    for (const std::string& line : lines) {
        headerBytes_ += line.size() + 2;
    }
    engine_ = std::make_unique<net::CurlEngine>(
        policy_, std::move(lines), std::move(roots),
        [shown = text::firstGraphemes(apiKey_, 8)](long status) { sayKeyRefused(status, shown); });
}

bool NetworkClient::initializeProcessWide() {
    std::call_once(globalInitOnce,
                   [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return globalInitResult == CURLE_OK;
}

void NetworkClient::stop() {
    engine_->stop();
}

std::shared_ptr<NetworkClient> NetworkClient::create(std::string baseURL, std::string apiKey,
                                                     RetryPolicy policy, TlsRoots roots) {
    // Before the engine's thread exists: libcurl's global init is not thread-safe, and TLS
    // libraries must be set up before their exit handlers can be registered.
    initializeProcessWide();
    return std::shared_ptr<NetworkClient>(new NetworkClient(std::move(baseURL), std::move(apiKey),
                                                            std::move(policy), std::move(roots)));
}

NetworkClient::~NetworkClient() = default;

Task<HttpResult> NetworkClient::post(std::string path, std::string jsonBody) {
    return send(shared_from_this(), std::move(path), std::move(jsonBody));
}

std::optional<std::string> NetworkClient::serviceURL(std::string_view path) const {
    std::string url = baseURL_;
    url += path;
    if (!(baseIsServiceURL_ && isPlainPath(path)) && !net::isServiceURL(url)) {
        return std::nullopt;
    }
    return url;
}

void NetworkClient::post(std::string path, boost::json::object body, Callback done) {
    std::optional<std::string> url = serviceURL(path);
    if (!url) {
        if (done) {
            done(HttpResult{make_error_code(NetworkError::invalidURL), {}});
        }
        return;
    }
    if (url->size() + headerBytes_ > kMaxRequestHead) {
        if (done) {
            done(HttpResult{make_error_code(ResponseError::requestTooLarge), {}});
        }
        return;
    }
    auto request = std::make_shared<const net::Request>(
        net::Request{std::move(*url), net::serializeBody(body)});
    engine_->submit(std::move(request),
                    std::make_unique<CallBack>(std::move(done), shared_from_this()));
}

Task<HttpResult> NetworkClient::send(std::shared_ptr<NetworkClient> self, std::string path,
                                     std::string body) {
    std::optional<std::string> url = self->serviceURL(path);
    if (!url) {
        co_return HttpResult{make_error_code(NetworkError::invalidURL), {}};
    }
    if (url->size() + self->headerBytes_ > kMaxRequestHead) {
        co_return HttpResult{make_error_code(ResponseError::requestTooLarge), {}};
    }
    std::shared_ptr<const net::Request> request =
        std::make_shared<const net::Request>(net::Request{std::move(*url), std::move(body)});
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
        SubmitInitiation{}, asio::use_awaitable, self->engine_.get(), std::move(request));
}

}  // namespace nimbrel
