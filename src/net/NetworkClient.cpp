#include "net/NetworkClient.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "platform/Text.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace nimbrel {

namespace {

// The service answers with a few hundred bytes; anything this large is not one of its answers,
// and holding it would only cost the host memory.
constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 5;
// As many connections per host as a phone platform's HTTP session opens; further transfers wait
// in libcurl's queue instead of opening a connection each.
constexpr long kMaxConnectionsPerHost = 6;
// How long the network thread sleeps when libcurl has no earlier deadline; a new transfer or the
// destructor wakes it at once.
constexpr int kPollIdleMs = 1000;

class NetworkErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.network"; }
    std::string message(int value) const override {
        switch (static_cast<NetworkError>(value)) {
            case NetworkError::invalidURL:
                return "유효하지 않은 URL";
            case NetworkError::serverError:
                return "서버 오류";
        }
        return "알 수 없는 네트워크 오류";
    }
};

class TransportErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int value) const override {
        return curl_easy_strerror(static_cast<CURLcode>(value));
    }
};

std::error_code transportError(CURLcode code) {
    return {static_cast<int>(code), transportErrorCategory()};
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Built once per post; every attempt sends these very bytes.
struct PreparedRequest {
    std::string url;
    std::string body;
    HeaderList headers;
};

// A header value that cannot end the header line or start another one.
std::string headerValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\t' || (byte >= 0x20 && byte != 0x7f)) {
            out.push_back(c);
        }
    }
    return out;
}

// Object keys and strings made valid UTF-8, so that the serialiser always yields valid JSON
// and the body is never dropped.
json::value validUtf8(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string: {
            const json::string& s = value.get_string();
            return json::value(text::toValidUtf8(std::string_view(s.data(), s.size())));
        }
        case json::kind::array: {
            json::array out;
            out.reserve(value.get_array().size());
            for (const auto& element : value.get_array()) {
                out.push_back(validUtf8(element));
            }
            return out;
        }
        case json::kind::object: {
            json::object out;
            out.reserve(value.get_object().size());
            for (const auto& member : value.get_object()) {
                out.insert_or_assign(text::toValidUtf8(member.key()), validUtf8(member.value()));
            }
            return out;
        }
        default:
            return value;
    }
}

bool isServiceURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return false;
    }
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return false;
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return false;
    }
    // A port that is not a number from 1 to 65535 would only be refused later by libcurl,
    // after the retries.
    if (parsed->has_port()) {
        auto port = parsed->port();
        unsigned long number = 0;
        for (char c : port) {
            number = number * 10 + static_cast<unsigned long>(c - '0');  // digits only
            if (number > 65535) {
                return false;
            }
        }
        if (number == 0) {
            return false;
        }
    }
    return true;
}

// Whether two absolute URLs share scheme, host and port (a missing port is the scheme's).
bool sameOrigin(std::string_view a, std::string_view b) {
    auto ua = boost::urls::parse_uri(a);
    auto ub = boost::urls::parse_uri(b);
    if (!ua || !ub) {
        return false;
    }
    auto port = [](const boost::urls::url_view& u) -> std::uint16_t {
        if (u.has_port()) {
            return u.port_number();
        }
        return u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
    };
    return ua->scheme_id() == ub->scheme_id() && !ua->encoded_host().empty() &&
           ua->encoded_host() == ub->encoded_host() && port(*ua) == port(*ub);
}

std::shared_ptr<PreparedRequest> prepare(std::string url, std::string_view apiKey,
                                         const json::object& body) {
    auto request = std::make_shared<PreparedRequest>();
    request->url = std::move(url);
    request->body = json::serialize(validUtf8(body));

    const std::string key = headerValue(apiKey);
    // libcurl drops a "Name:" line with nothing after the colon; "Name;" sends it empty.
    const std::string lines[] = {
        key.empty() ? std::string("X-API-Key;") : "X-API-Key: " + key,
        "Content-Type: application/json",
        "User-Agent: " + std::string(NetworkClient::kUserAgent),
        // Empty entries remove the headers libcurl would add on its own.
        "Accept:",
        "Expect:",
    };
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    request->headers.reset(list);
    return request;
}

struct Completion {
    virtual ~Completion() = default;
    // Hands the result to the awaiting task on its own executor; never runs it inline.
    virtual void complete(HttpResult result) = 0;
};

template <typename Handler>
class PostBack final : public Completion {
  public:
    explicit PostBack(Handler handler) : handler_(std::move(handler)) {}

    void complete(HttpResult result) override {
        auto executor = asio::get_associated_executor(handler_, backgroundExecutor());
        asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    }

  private:
    Handler handler_;
};

struct Transfer {
    std::shared_ptr<const PreparedRequest> request;
    std::unique_ptr<Completion> completion;
    std::string response;
    std::string redirectedTo;  // the URL of the current hop, once a redirect was followed
    long hops = 0;
    EasyHandle easy;  // declared last: cleaned up before the request it points into
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->response.size() + bytes > kMaxResponseBytes) {
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->response.append(data, bytes);
    return bytes;
}

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_FAILED_INIT;

}  // namespace

const std::error_category& networkErrorCategory() noexcept {
    static const NetworkErrorCategory category;
    return category;
}

std::error_code make_error_code(NetworkError e) noexcept {
    return {static_cast<int>(e), networkErrorCategory()};
}

const std::error_category& transportErrorCategory() noexcept {
    static const TransportErrorCategory category;
    return category;
}

// One libcurl multi handle and the one thread that drives it. Only that thread touches curl
// handles while it runs; other threads hand it transfers through `pending_`.
struct NetworkClient::Engine {
    explicit Engine(const RetryPolicy& policy)
        : attemptTimeoutMs_(policy.attemptTimeout.count()),
          connectTimeoutMs_(policy.connectTimeout.count()),
          // libcurl counts the idle limit in whole seconds.
          idleSeconds_(
              std::max<long>(1, static_cast<long>((policy.idleTimeout.count() + 999) / 1000))) {
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() { stop(); }

    // Ends the thread, then cleans up easy handles, then the multi handle. Every transfer that
    // had not ended fails with "operation canceled", posted to its task; libcurl is not called
    // again by this engine.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            stopping_ = true;
            if (wakeable_ != nullptr) {
                curl_multi_wakeup(wakeable_);
            }
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // cannot happen by design; never join ourselves
        } else if (thread_.joinable()) {
            thread_.join();
        }
        std::vector<std::unique_ptr<Transfer>> orphans;
        for (auto& [handle, transfer] : active_) {
            curl_multi_remove_handle(multi_.get(), handle);
            orphans.push_back(std::move(transfer));
        }
        active_.clear();
        {
            std::lock_guard lock(mutex_);
            for (auto& transfer : pending_) {
                orphans.push_back(std::move(transfer));
            }
            pending_.clear();
        }
        multi_.reset();
        for (auto& transfer : orphans) {
            transfer->easy.reset();
            transfer->completion->complete(
                {std::make_error_code(std::errc::operation_canceled), {}});
        }
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void submit(std::shared_ptr<const PreparedRequest> request,
                std::unique_ptr<Completion> completion) {
        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(request);
        transfer->completion = std::move(completion);
        std::unique_lock lock(mutex_);
        if (failed_ || stopping_) {
            lock.unlock();
            transfer->completion->complete(
                {stopping_ ? std::make_error_code(std::errc::operation_canceled)
                           : transportError(CURLE_FAILED_INIT),
                 {}});
            return;
        }
        pending_.push_back(std::move(transfer));
        if (wakeable_ != nullptr) {
            curl_multi_wakeup(wakeable_);
        }
    }

  private:
    void run() {
        pthread_setname_np(pthread_self(), "nimbrel-net");
        // The process-wide set-up happened on the creating thread (NetworkClient::create).
        if (initializeProcessWide()) {
            multi_.reset(curl_multi_init());
        }
        if (!multi_) {
            failEverything();
            return;
        }
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        {
            std::lock_guard lock(mutex_);
            wakeable_ = multi_.get();
        }
        std::vector<std::unique_ptr<Transfer>> incoming;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    wakeable_ = nullptr;
                    return;
                }
                incoming.swap(pending_);
            }
            for (auto& transfer : incoming) {
                start(std::move(transfer));
            }
            incoming.clear();
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            finishDone();
            curl_multi_poll(multi_.get(), nullptr, 0, kPollIdleMs, nullptr);
        }
    }

    void failEverything() {
        std::vector<std::unique_ptr<Transfer>> orphans;
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
            orphans.swap(pending_);
        }
        for (auto& transfer : orphans) {
            transfer->completion->complete({transportError(CURLE_FAILED_INIT), {}});
        }
    }

    CURLcode configure(Transfer& transfer) const {
        CURL* h = transfer.easy.get();
        const PreparedRequest& request = *transfer.request;
        CURLcode rc = CURLE_OK;
        auto setLong = [&](CURLoption option, long value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(h, option, value);
            }
        };
        auto setPointer = [&](CURLoption option, const void* value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(h, option, value);
            }
        };
        auto setSize = [&](CURLoption option, curl_off_t value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(h, option, value);
            }
        };
        setLong(CURLOPT_NOSIGNAL, 1L);
        setPointer(CURLOPT_URL, request.url.c_str());
        // The size first, so that the copy takes exactly these bytes (NULs included).
        setSize(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setPointer(CURLOPT_COPYPOSTFIELDS, request.body.data());
        setPointer(CURLOPT_HTTPHEADER, request.headers.get());
        // No attempt outlasts the attempt limit, connecting included.
        setLong(CURLOPT_TIMEOUT_MS, attemptTimeoutMs_);
        setLong(CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_);
        // The idle limit, as libcurl's low-speed check: under 1 byte per second for
        // idleSeconds_ seconds ends the attempt, also while waiting for the answer to begin.
        // libcurl rates the transfer over its last 5 seconds, so an idle spell right after a
        // burst of bytes is noticed up to 5 seconds late; the attempt limit still bounds it.
        setLong(CURLOPT_LOW_SPEED_LIMIT, 1L);
        setLong(CURLOPT_LOW_SPEED_TIME, idleSeconds_);
        // Redirects are followed by finishDone(), not by libcurl: libcurl would send the API
        // key and the body to whatever host a redirect names.
        setLong(CURLOPT_FOLLOWLOCATION, 0L);
        setPointer(CURLOPT_PROTOCOLS_STR, "http,https");
        // An announced length over the cap fails at once; an unannounced one in collectBody.
        setSize(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
        }
        setPointer(CURLOPT_WRITEDATA, &transfer);
        setPointer(CURLOPT_PRIVATE, &transfer);
        return rc;
    }

    void start(std::unique_ptr<Transfer> transfer) {
        transfer->easy.reset(curl_easy_init());
        CURLcode rc = transfer->easy ? configure(*transfer) : CURLE_OUT_OF_MEMORY;
        if (rc != CURLE_OK) {
            transfer->completion->complete({transportError(rc), {}});
            return;
        }
        CURL* handle = transfer->easy.get();
        if (curl_multi_add_handle(multi_.get(), handle) != CURLM_OK) {
            transfer->completion->complete({transportError(CURLE_FAILED_INIT), {}});
            return;
        }
        active_.emplace(handle, std::move(transfer));
    }

    void finishDone() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* handle = message->easy_handle;
            const CURLcode code = message->data.result;
            auto it = active_.find(handle);
            if (it == active_.end()) {
                continue;
            }
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            active_.erase(it);
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            curl_multi_remove_handle(multi_.get(), handle);

            if (code == CURLE_OK && status >= 300 && status <= 399 && followRedirect(*transfer)) {
                active_.emplace(handle, std::move(transfer));
                continue;
            }
            HttpResult result;
            result.status = code == CURLE_OK ? status : 0;
            if (code == CURLE_OK && status >= 300 && status <= 399 &&
                transfer->hops >= kMaxRedirects) {
                result.error = transportError(CURLE_TOO_MANY_REDIRECTS);
            } else if (code != CURLE_OK) {
                result.error = transportError(code);
            } else if (status >= 200 && status <= 299) {
                result.body = std::move(transfer->response);
            } else {
                result.error = make_error_code(NetworkError::serverError);
            }
            transfer->completion->complete(std::move(result));
        }
    }

    // Sends the same request again to the redirect's target when it has the request's own
    // scheme, host and port (as a 307 would: method and body unchanged), at most
    // kMaxRedirects times. Anything else ends the attempt with the redirect's status.
    bool followRedirect(Transfer& transfer) {
        if (transfer.hops >= kMaxRedirects) {
            return false;
        }
        CURL* handle = transfer.easy.get();
        char* target = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) {
            return false;
        }
        const std::string& from =
            transfer.redirectedTo.empty() ? transfer.request->url : transfer.redirectedTo;
        if (!sameOrigin(from, target)) {
            return false;
        }
        transfer.redirectedTo = target;
        transfer.response.clear();
        ++transfer.hops;
        // The handle has already left the multi handle; it goes back in for the next hop.
        if (curl_easy_setopt(handle, CURLOPT_URL, transfer.redirectedTo.c_str()) != CURLE_OK) {
            return false;
        }
        return curl_multi_add_handle(multi_.get(), handle) == CURLM_OK;
    }

    const long attemptTimeoutMs_;
    const long connectTimeoutMs_;
    const long idleSeconds_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> pending_;  // guarded by mutex_
    CURLM* wakeable_ = nullptr;  // guarded by mutex_: set while the thread polls
    bool stopping_ = false;      // guarded by mutex_
    bool stopped_ = false;       // guarded by mutex_: stop() has begun
    bool failed_ = false;        // guarded by mutex_

    // The network thread's own, and the destructor's after the thread ended.
    MultiHandle multi_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;

    std::thread thread_;  // last: starts after every field above exists
};

namespace {

// A named initiation rather than a lambda in the co_await expression: GCC 12 mishandles
// temporaries captured there.
struct SubmitInitiation {
    template <typename Handler, typename EngineType>
    void operator()(Handler handler, EngineType* engine,
                    std::shared_ptr<const PreparedRequest> request) const {
        engine->submit(std::move(request), std::make_unique<PostBack<Handler>>(std::move(handler)));
    }
};

}  // namespace

NetworkClient::NetworkClient(std::string baseURL, std::string apiKey, RetryPolicy policy)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      policy_(std::move(policy)),
      engine_(std::make_unique<Engine>(policy_)) {
    if (!baseURL_.empty() && baseURL_.back() == '/') {
        baseURL_.pop_back();
    }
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
                                                     RetryPolicy policy) {
    // Before the engine's thread exists: libcurl's global init is not thread-safe, and TLS
    // libraries must be set up before their exit handlers can be registered.
    initializeProcessWide();
    return std::shared_ptr<NetworkClient>(
        new NetworkClient(std::move(baseURL), std::move(apiKey), std::move(policy)));
}

NetworkClient::~NetworkClient() = default;

Task<HttpResult> NetworkClient::post(std::string path, boost::json::object body) {
    return send(shared_from_this(), std::move(path), std::move(body));
}

Task<HttpResult> NetworkClient::send(std::shared_ptr<NetworkClient> self, std::string path,
                                     boost::json::object body) {
    std::string url = self->baseURL_ + path;
    if (!isServiceURL(url)) {
        co_return HttpResult{make_error_code(NetworkError::invalidURL), {}};
    }
    std::shared_ptr<const PreparedRequest> request = prepare(std::move(url), self->apiKey_, body);
    if (!request) {
        co_return HttpResult{transportError(CURLE_OUT_OF_MEMORY), {}};
    }
    const auto& waits = self->policy_.waits;
    for (std::size_t attempt = 0;; ++attempt) {
        HttpResult result =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
                SubmitInitiation{}, asio::use_awaitable, self->engine_.get(), request);
        if (result || attempt >= waits.size()) {
            co_return result;
        }
        co_await sleepFor(waits[attempt]);
    }
}

}  // namespace nimbrel
