#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "net/HttpResult.hpp"
#include "net/NetworkErrors.hpp"
#include "net/RetryPolicy.hpp"
#include "nimbrel/Errors.hpp"
#include "platform/Runtime.hpp"
#include "platform/TlsRoots.hpp"

namespace nimbrel {

namespace net {
class CurlEngine;
}

// The library's only way to the service: POSTs a JSON object to a path under the base URL,
// with the API key, and retries failures. Immutable after construction; post() may be called
// from any thread, many at once. One libcurl multi handle on one network thread serves every
// request, so connections are reused and in-flight requests cost no threads.
class NetworkClient : public std::enable_shared_from_this<NetworkClient> {
  public:
    using NetworkError = nimbrel::NetworkError;
    using Callback = std::function<void(HttpResult)>;

    // The client version the service knows and accepts: a wire constant that stays as it is
    // when the release number (NIMBREL_VERSION_STRING) moves on.
    static constexpr std::string_view kUserAgent = "NimbrelSDK/1.0.6 iOS";

    // The base URL loses one trailing "/". The key is kept as given; it is sent as the
    // "X-API-Key" header without its control bytes (CR, LF, NUL... but TAB), so that no key can
    // add or split a header.
    // The service's certificate is checked against `roots` when they were found (TlsRoots::find,
    // at configure), else against the TLS library's defaults; peer verification is always on.
    static std::shared_ptr<NetworkClient> create(std::string baseURL, std::string apiKey,
                                                 RetryPolicy policy = {}, TlsRoots roots = {});
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    const std::string& baseURL() const noexcept { return baseURL_; }

    // POSTs `jsonBody` (JSON text of valid UTF-8, sent as it is: net::serializeBody makes it
    // from an object) to baseURL + path (plain concatenation); never blocks a thread. Succeeds
    // only on a 2xx status; anything else is retried after the policy's waits, and the last
    // attempt's error is returned: NetworkError::invalidURL at once (nothing sent) when the
    // text is not a URL, NetworkError::serverError for a status outside 200-299,
    // ResponseError::tooLarge for an answer over 4 MiB, or a transport error
    // (transportErrorCategory()). Each attempt sends the request at most once, so a post
    // reaches the service at most 1 + waits.size() times.
    // The awaiting task resumes on the network thread as soon as the answer is read (no hop
    // back to the pool, whose wake-up would cost as much as the exchange on a warm
    // connection), and a post it makes next is taken up there at once; a post that fails
    // before it is handed over (invalid URL, client stopped) resumes it on its own executor. Until
    // its next post or its end the task must be short and must never block, as a callback: read the
    // answer, hand the rest on (to the main thread, to a waiting future).
    Task<HttpResult> post(std::string path, std::string jsonBody);

    // The same post, for a caller that wants the answer where it arrives: `done` runs on the
    // network thread as soon as the last attempt ended (on the calling thread, at once, when the
    // URL is invalid or the client stopped). It must be short and must never block: read the
    // answer, hand the rest on (to the main thread, to the pool).
    void post(std::string path, boost::json::object body, Callback done);

    // Stops the network thread and releases every curl handle; idempotent. Posts in flight and
    // later posts fail at once with std::errc::operation_canceled and touch libcurl no more.
    // Called by the library's shutdown and by its exit hook, before libcurl's own exit handlers
    // run. From a callback on the network thread it only asks the thread to end.
    void stop();

    // libcurl's process-wide state (and the TLS library under it), set up once on the calling
    // thread. create() calls it first, so it happens on the thread that configures the library,
    // before the library starts a thread of its own.
    static bool initializeProcessWide();

  private:
    NetworkClient(std::string baseURL, std::string apiKey, RetryPolicy policy, TlsRoots roots);
    // The body of post(): holds the client for as long as the post runs.
    static Task<HttpResult> send(std::shared_ptr<NetworkClient> self, std::string path,
                                 std::string body);
    // baseURL + path, or nothing when that is not a URL the client sends to.
    std::optional<std::string> serviceURL(std::string_view path) const;
    std::string baseURL_;
    // Whether the base alone is one: a plain path (the library's own) then needs no parse.
    bool baseIsServiceURL_ = false;
    std::string apiKey_;
    // The bytes of the header lines every request carries, for the bound on a request's head.
    std::size_t headerBytes_ = 0;
    RetryPolicy policy_;
    std::unique_ptr<net::CurlEngine> engine_;
};

}  // namespace nimbrel
