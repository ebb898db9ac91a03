#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>

#include "nimbrel/Errors.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// The outcome of one post: the body of the first 2xx answer, or the error of the last attempt.
struct HttpResult {
    std::error_code error;
    std::string body;
    long status = 0;  // the last answer's HTTP status; 0 when none arrived

    explicit operator bool() const noexcept { return !error; }
};

// How the client waits and gives up. The product uses the defaults; tests may shorten them.
struct RetryPolicy {
    // Waits before attempts 1, 2 and 3 (so at most 4 attempts).
    std::vector<std::chrono::steady_clock::duration> waits{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    std::chrono::milliseconds attemptTimeout{30'000};  // whole exchange of one attempt
    std::chrono::milliseconds idleTimeout{10'000};     // no data flowing
    std::chrono::milliseconds connectTimeout{10'000};  // within the attempt limit
};

// The error category of libcurl's transport failures; message() is libcurl's description.
const std::error_category& transportErrorCategory() noexcept;

// The library's only way to the service: POSTs a JSON object to a path under the base URL,
// with the API key, and retries failures. Immutable after construction; post() may be called
// from any thread, many at once. One libcurl multi handle on one network thread serves every
// request, so connections are reused and in-flight requests cost no threads.
class NetworkClient : public std::enable_shared_from_this<NetworkClient> {
  public:
    using NetworkError = nimbrel::NetworkError;

    static constexpr std::string_view kUserAgent = "NimbrelSDK/" NIMBREL_VERSION_STRING " iOS";
    static constexpr std::int64_t maxRetries = 3;

    // The base URL loses one trailing "/". The key is kept as given; it is sent as the
    // "X-API-Key" header without its control bytes (CR, LF, NUL... but TAB), so that no key can
    // add or split a header.
    static std::shared_ptr<NetworkClient> create(std::string baseURL, std::string apiKey,
                                                 RetryPolicy policy = {});
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    const std::string& baseURL() const noexcept { return baseURL_; }

    // POSTs `body` to baseURL + path (plain concatenation). Runs on the pool, never blocks a
    // thread. Succeeds only on a 2xx status; anything else is retried after the policy's
    // waits, and the last attempt's error is returned: NetworkError::invalidURL at once (nothing
    // sent) when the text is not a URL, NetworkError::serverError for a status outside 200-299,
    // or a transport error.
    Task<HttpResult> post(std::string path, boost::json::object body);

    // Stops the network thread and releases every curl handle; idempotent. Posts in flight and
    // later posts fail at once with a transport error and touch libcurl no more. Called by the
    // library's shutdown and by its exit hook, before libcurl's own exit handlers run.
    void stop();

    // libcurl's process-wide state (and the TLS library under it), set up once on the calling
    // thread. create() calls it first, so it happens on the thread that configures the library,
    // before the library starts a thread of its own.
    static bool initializeProcessWide();

  private:
    NetworkClient(std::string baseURL, std::string apiKey, RetryPolicy policy);
    // The body of post(): holds the client for as long as the post runs.
    static Task<HttpResult> send(std::shared_ptr<NetworkClient> self, std::string path,
                                 boost::json::object body);
    struct Engine;
    std::string baseURL_;
    std::string apiKey_;
    RetryPolicy policy_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace nimbrel
