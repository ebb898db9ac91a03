// CurlEngine: the network thread over one libcurl multi handle: each attempt sent at most once,
// its limits and the waits between attempts, easy handles kept for reuse, and completions.
#include "net/CurlEngine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <pthread.h>

#include "net/NetworkErrors.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel::net {

namespace {

using Clock = std::chrono::steady_clock;

// The service answers with a few hundred bytes; anything this large is not one of its answers,
// and holding it would only cost the host memory.
constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 5;
// As many connections per host as a phone platform's HTTP session opens; further transfers wait
// in libcurl's queue instead of opening a connection each.
constexpr long kMaxConnectionsPerHost = 6;
// The longest the thread sleeps when nothing is due; a new post or stop() wakes it at once.
constexpr auto kPollIdle = std::chrono::milliseconds(1000);
// After it handed a result over with nothing else running, the thread watches for the next post
// this long before it goes to sleep: a task that posts again right away (a retry loop, a flush
// that continues) then costs no wake-up.
constexpr auto kWatchForNext = std::chrono::microseconds(200);
// libcurl sends a body up to this size in one piece with the request's head.
constexpr std::size_t kSentWithTheRequest = 64 * 1024;
// Easy handles kept for reuse; more than this many at once are made and cleaned up as needed.
constexpr std::size_t kMaxIdleHandles = 64;

// Set on the network thread while it hands a finished post's result to its completion.
thread_local bool tHandingOver = false;

class HandingOver {
  public:
    explicit HandingOver(bool now) noexcept : before_(tHandingOver) { tHandingOver = now; }
    ~HandingOver() { tHandingOver = before_; }
    HandingOver(const HandingOver&) = delete;
    HandingOver& operator=(const HandingOver&) = delete;

  private:
    bool before_;
};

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

struct Transfer;

// An easy handle with the options every request shares, kept between requests.
struct Slot {
    EasyHandle easy;
    Transfer* transfer = nullptr;            // the attempt it runs, if any
    const Clock::time_point* now = nullptr;  // the engine's clock of this loop turn
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// One post: all its attempts and the waits between them.
struct Transfer {
    std::shared_ptr<const Request> request;
    std::unique_ptr<Completion> completion;
    Clock::time_point deadline;     // the request limit
    Clock::time_point attemptEnds;  // the running attempt's limit, the request's included
    std::size_t attempt = 0;        // 0 for the first
    std::unique_ptr<Slot> slot;     // while an attempt runs

    // The running attempt's.
    std::string response;
    int requestsSent = 0;        // by libcurl, for the current hop
    curl_off_t uploaded = 0;     // body bytes sent, watched for large bodies only
    bool refusedResend = false;  // libcurl wanted to send the request a second time
    bool tooLarge = false;       // the answer passed the cap
    Clock::time_point lastActivity;
    std::string redirectedTo;  // the URL of the current hop, once a redirect was followed
    long hops = 0;
};

// Called by libcurl just before it sends a request on a connection. libcurl sends a request a
// second time by itself when a kept-alive connection died unanswered (on a fresh connection).
// The service may well have received the first copy, so a request is never sent twice within
// one attempt: the second send is refused, the attempt fails, and the retry schedule decides.
int beforeRequest(void* user, char*, char*, int, int) {
    auto* slot = static_cast<Slot*>(user);
    Transfer& t = *slot->transfer;
    if (++t.requestsSent > 1) {
        t.refusedResend = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t.lastActivity = *slot->now;
    return CURL_PREREQFUNC_OK;
}

// Only for bodies that libcurl does not send along with the request line: their upload counts
// as activity while it goes on.
int uploadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* slot = static_cast<Slot*>(user);
    Transfer& t = *slot->transfer;
    if (uploaded != t.uploaded) {
        t.uploaded = uploaded;
        t.lastActivity = *slot->now;
    }
    return 0;
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* slot = static_cast<Slot*>(user);
    Transfer& t = *slot->transfer;
    const std::size_t bytes = size * count;
    t.lastActivity = *slot->now;
    if (t.response.size() + bytes > kMaxResponseBytes) {
        t.tooLarge = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    t.response.append(data, bytes);
    return bytes;
}

std::size_t noteHeader(char*, std::size_t size, std::size_t count, void* user) {
    auto* slot = static_cast<Slot*>(user);
    slot->transfer->lastActivity = *slot->now;
    return size * count;
}

// At least 1: libcurl reads 0 as "no limit".
long millisecondsLeft(Clock::time_point end, Clock::time_point now) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    return static_cast<long>(std::max<decltype(ms)>(1, ms));
}

long millisecondsUntil(Clock::time_point from, Clock::time_point to) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(to - from).count();
    return static_cast<long>(std::max<decltype(ms)>(0, ms));
}

}  // namespace

struct CurlEngine::State {
    State(const RetryPolicy& p, std::vector<std::string> lines, TlsRoots r,
          std::function<void(long status)> onRefused)
        : policy(p),
          headerLines(std::move(lines)),
          roots(std::move(r)),
          refused(std::move(onRefused)) {}

    const RetryPolicy policy;
    const std::vector<std::string> headerLines;
    const TlsRoots roots;
    const std::function<void(long status)> refused;

    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> pending;  // guarded by mutex
    CURLM* wakeable = nullptr;  // guarded by mutex: set while the thread may poll
    bool polling = false;       // guarded by mutex: the thread is in (or entering) its poll
    bool stopping = false;      // guarded by mutex
    bool failed = false;        // guarded by mutex: the thread could not start libcurl
    bool ended = false;         // guarded by mutex: the thread released everything
    std::thread::id thread;     // guarded by mutex
    std::atomic<bool> hasPending{false};  // set with `pending`, read without the lock

    // The network thread's own.
    MultiHandle multi;
    HeaderList headers;
    Clock::time_point now;
    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> live;  // running or waiting
    std::multimap<Clock::time_point, Transfer*> waiting;            // retries by start time
    std::vector<std::unique_ptr<Slot>> idleSlots;
    Clock::time_point nextIdleCheck = Clock::time_point::max();
    bool handedOver = false;  // a result was handed over in this turn

    void run();
    void watchForNext();
    void turn(std::vector<std::unique_ptr<Transfer>>& incoming);
    bool setUp();
    void releaseEverything();

    std::unique_ptr<Slot> takeSlot();
    void returnSlot(std::unique_ptr<Slot> slot);
    void startAttempt(Transfer* t);
    void finishDone();
    void abortIdle();
    bool followRedirect(Transfer& t, CURL* handle);
    void attemptEnded(Transfer* t, HttpResult result);
    void finish(Transfer* t, HttpResult result);
    HttpResult outcome(Transfer& t, CURLcode code, long status) const;
};

bool CurlEngine::State::setUp() {
    multi.reset(curl_multi_init());
    if (!multi) {
        return false;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    curl_slist* list = nullptr;
    for (const auto& line : headerLines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return false;
        }
        list = grown;
    }
    headers.reset(list);
    return true;
}

void CurlEngine::State::run() {
    pthread_setname_np(pthread_self(), "nimbrel-net");
    markBackgroundThread();
    // libcurl's process-wide state was set up on the creating thread (NetworkClient::create).
    if (!setUp()) {
        std::vector<std::unique_ptr<Transfer>> orphans;
        {
            std::lock_guard lock(mutex);
            failed = true;
            orphans.swap(pending);
        }
        for (auto& t : orphans) {
            (*t->completion)(transportFailure(CURLE_FAILED_INIT, "curl_multi_init failed"));
        }
        multi.reset();
        headers.reset();
        std::lock_guard lock(mutex);
        ended = true;
        return;
    }
    {
        std::lock_guard lock(mutex);
        wakeable = multi.get();
    }
    std::vector<std::unique_ptr<Transfer>> incoming;
    while (true) {
        {
            std::lock_guard lock(mutex);
            polling = false;
            if (stopping) {
                wakeable = nullptr;
                break;
            }
            incoming.swap(pending);
            hasPending.store(false, std::memory_order_relaxed);
        }
        turn(incoming);
        if (handedOver && live.size() == waiting.size()) {
            watchForNext();
        }
        handedOver = false;
        {
            std::lock_guard lock(mutex);
            if (stopping || !pending.empty()) {
                continue;
            }
            polling = true;
        }
        Clock::time_point wake = now + kPollIdle;
        wake = std::min(wake, nextIdleCheck);
        if (!waiting.empty()) {
            wake = std::min(wake, waiting.begin()->first);
        }
        // libcurl lowers the timeout further when one of its own timers is due earlier.
        curl_multi_poll(multi.get(), nullptr, 0,
                        static_cast<int>(millisecondsUntil(Clock::now(), wake)), nullptr);
    }
    releaseEverything();
}

void CurlEngine::State::watchForNext() {
    const Clock::time_point until = Clock::now() + kWatchForNext;
    while (!hasPending.load(std::memory_order_acquire) && Clock::now() < until) {
        std::this_thread::yield();
    }
}

void CurlEngine::State::turn(std::vector<std::unique_ptr<Transfer>>& incoming) {
    now = Clock::now();
    for (auto& t : incoming) {
        Transfer* raw = t.get();
        live.emplace(raw, std::move(t));
        startAttempt(raw);
    }
    incoming.clear();
    while (!waiting.empty() && waiting.begin()->first <= now) {
        Transfer* t = waiting.begin()->second;
        waiting.erase(waiting.begin());
        startAttempt(t);
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    finishDone();
    now = Clock::now();
    abortIdle();
}

void CurlEngine::State::releaseEverything() {
    std::vector<std::unique_ptr<Transfer>> orphans;
    for (auto& [raw, t] : live) {
        if (t->slot) {
            curl_multi_remove_handle(multi.get(), t->slot->easy.get());
        }
        orphans.push_back(std::move(t));
    }
    live.clear();
    waiting.clear();
    {
        std::lock_guard lock(mutex);
        for (auto& t : pending) {
            orphans.push_back(std::move(t));
        }
        pending.clear();
    }
    for (auto& t : orphans) {
        t->slot.reset();
    }
    idleSlots.clear();
    multi.reset();
    headers.reset();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    // libcurl is not called again; the completions only hand their results on.
    for (auto& t : orphans) {
        (*t->completion)({std::make_error_code(std::errc::operation_canceled), {}});
    }
}

std::unique_ptr<Slot> CurlEngine::State::takeSlot() {
    if (!idleSlots.empty()) {
        auto slot = std::move(idleSlots.back());
        idleSlots.pop_back();
        return slot;
    }
    auto slot = std::make_unique<Slot>();
    slot->easy.reset(curl_easy_init());
    CURL* h = slot->easy.get();
    if (h == nullptr) {
        return nullptr;
    }
    slot->now = &now;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, option, value);
        }
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(slot.get()));
    set(CURLOPT_ERRORBUFFER, slot->errorBuffer);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_PREREQFUNCTION, &beforeRequest);
    set(CURLOPT_PREREQDATA, static_cast<void*>(slot.get()));
    set(CURLOPT_XFERINFOFUNCTION, &uploadProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(slot.get()));
    set(CURLOPT_WRITEFUNCTION, &collectBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(slot.get()));
    set(CURLOPT_HEADERFUNCTION, &noteHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(slot.get()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connectTimeout.count()));
    // Redirects are followed by followRedirect(), not by libcurl: libcurl would send the API
    // key and the body to whatever host a redirect names.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // An announced length over the cap fails at once; an unannounced one in collectBody.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
    // The roots found at configure, in place of the paths libcurl was built with, which are
    // those of the distribution it was built on. Both are set: a path left to its built-in
    // value that does not exist here fails every handshake.
    if (roots.found()) {
        set(CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
        set(CURLOPT_CAPATH, roots.folder.empty() ? nullptr : roots.folder.c_str());
    }
    if (rc != CURLE_OK) {
        return nullptr;
    }
    return slot;
}

void CurlEngine::State::returnSlot(std::unique_ptr<Slot> slot) {
    slot->transfer = nullptr;
    if (idleSlots.size() < kMaxIdleHandles) {
        idleSlots.push_back(std::move(slot));
    }
}

void CurlEngine::State::startAttempt(Transfer* t) {
    t->slot = takeSlot();
    if (!t->slot) {
        attemptEnded(t, transportFailure(CURLE_OUT_OF_MEMORY, "no easy handle"));
        return;
    }
    t->slot->transfer = t;
    t->slot->errorBuffer[0] = '\0';
    t->response.clear();
    t->requestsSent = 0;
    t->uploaded = 0;
    t->refusedResend = false;
    t->tooLarge = false;
    t->redirectedTo.clear();
    t->hops = 0;
    t->lastActivity = now;

    CURL* h = t->slot->easy.get();
    // No attempt outlasts the attempt limit, connecting included, nor the request's limit.
    t->attemptEnds = std::min(now + policy.attemptTimeout, t->deadline);
    const long limit = millisecondsLeft(t->attemptEnds, now);
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, t->request->url.c_str());
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(t->request->body.size()));
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->request->body.data());
    }
    if (rc == CURLE_OK) {
        // A body this small goes out with the request line (see beforeRequest); a larger one
        // is watched while it uploads.
        rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS,
                              t->request->body.size() <= kSentWithTheRequest ? 1L : 0L);
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
    }
    if (rc == CURLE_OK && curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
    }
    if (rc != CURLE_OK) {
        returnSlot(std::move(t->slot));
        attemptEnded(t, transportFailure(rc));
        return;
    }
    nextIdleCheck = std::min(nextIdleCheck, now + policy.idleTimeout);
}

void CurlEngine::State::finishDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* handle = message->easy_handle;
        const CURLcode code = message->data.result;
        char* privateData = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &privateData);
        auto* slot = reinterpret_cast<Slot*>(privateData);
        if (slot == nullptr || slot->transfer == nullptr) {
            continue;
        }
        Transfer* t = slot->transfer;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi.get(), handle);

        if (code == CURLE_OK && status >= 300 && status <= 399 && followRedirect(*t, handle)) {
            continue;
        }
        HttpResult result = outcome(*t, code, status);
        returnSlot(std::move(t->slot));
        attemptEnded(t, std::move(result));
    }
}

HttpResult CurlEngine::State::outcome(Transfer& t, CURLcode code, long status) const {
    HttpResult result;
    result.status = status;
    if (code == CURLE_OK) {
        if (status >= 300 && status <= 399 && t.hops >= kMaxRedirects) {
            result = transportFailure(CURLE_TOO_MANY_REDIRECTS,
                                      "more than 5 redirects within the service's origin");
            result.status = status;
        } else if (status >= 200 && status <= 299) {
            result.body = std::move(t.response);
        } else {
            result.error = make_error_code(NetworkError::serverError);
        }
    } else if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = make_error_code(ResponseError::tooLarge);
    } else if (t.refusedResend) {
        result = transportFailure(CURLE_GOT_NOTHING,
                                  "the connection closed before an answer; the request is not "
                                  "sent twice in one attempt");
        result.status = status;
    } else {
        result = transportFailure(code, t.slot->errorBuffer);
        result.status = status;
    }
    return result;
}

void CurlEngine::State::abortIdle() {
    if (now < nextIdleCheck) {
        return;
    }
    nextIdleCheck = Clock::time_point::max();
    std::vector<Transfer*> expired;
    for (auto& [raw, t] : live) {
        if (!t->slot) {
            continue;  // waiting for its retry
        }
        if (t->requestsSent == 0) {
            // Not sent yet (connecting, or queued for one of the host's connections): the
            // connect and attempt limits bound that; its silence counts once it was sent.
            nextIdleCheck = std::min(nextIdleCheck, now + policy.idleTimeout);
            continue;
        }
        const Clock::time_point limit = t->lastActivity + policy.idleTimeout;
        if (limit <= now) {
            expired.push_back(raw);
        } else {
            nextIdleCheck = std::min(nextIdleCheck, limit);
        }
    }
    for (Transfer* t : expired) {
        CURL* handle = t->slot->easy.get();
        HttpResult result = transportFailure(
            CURLE_OPERATION_TIMEDOUT,
            "nothing sent or received for " + std::to_string(policy.idleTimeout.count()) + " ms");
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
        curl_multi_remove_handle(multi.get(), handle);  // closes its connection
        returnSlot(std::move(t->slot));
        attemptEnded(t, std::move(result));
    }
}

// Sends the same request again to the redirect's target when it has the request's own scheme,
// host and port (as a 307 would: method and body unchanged), at most kMaxRedirects times.
// Anything else ends the attempt with the redirect's status.
bool CurlEngine::State::followRedirect(Transfer& t, CURL* handle) {
    if (t.hops >= kMaxRedirects) {
        return false;
    }
    char* target = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) {
        return false;
    }
    const std::string& from = t.redirectedTo.empty() ? t.request->url : t.redirectedTo;
    if (!sameOrigin(from, target)) {
        return false;
    }
    t.redirectedTo = target;
    t.response.clear();
    t.requestsSent = 0;  // a new request to a new target
    t.uploaded = 0;
    ++t.hops;
    // The handle has already left the multi handle; it goes back in for the next hop, within
    // what is left of the attempt's limit.
    if (curl_easy_setopt(handle, CURLOPT_URL, t.redirectedTo.c_str()) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         millisecondsLeft(t.attemptEnds, Clock::now())) != CURLE_OK) {
        return false;
    }
    return curl_multi_add_handle(multi.get(), handle) == CURLM_OK;
}

void CurlEngine::State::attemptEnded(Transfer* t, HttpResult result) {
    if (!result && (result.status == 401 || result.status == 403) && refused) {
        refused(result.status);
    }
    if (result || t->attempt >= policy.waits.size()) {
        finish(t, std::move(result));
        return;
    }
    const Clock::time_point at = Clock::now() + policy.waits[t->attempt];
    if (at >= t->deadline) {
        finish(t, std::move(result));  // no time left for another attempt
        return;
    }
    ++t->attempt;
    waiting.emplace(at, t);
}

void CurlEngine::State::finish(Transfer* t, HttpResult result) {
    auto it = live.find(t);
    std::unique_ptr<Transfer> owned = std::move(it->second);
    live.erase(it);
    handedOver = true;
    HandingOver here(true);
    result.attempts = static_cast<int>(owned->attempt) + 1;
    (*owned->completion)(std::move(result));
}

bool CurlEngine::handingOverOnThisThread() noexcept {
    return tHandingOver;
}

CurlEngine::CurlEngine(const RetryPolicy& policy, std::vector<std::string> headerLines,
                       TlsRoots roots, std::function<void(long status)> refused)
    : state_(std::make_shared<State>(policy, std::move(headerLines), std::move(roots),
                                     std::move(refused))) {
    // The thread holds the state: a completion may drop the engine's last owner on the thread.
    std::lock_guard lock(state_->mutex);
    thread_ = std::thread([state = state_] { state->run(); });
    state_->thread = thread_.get_id();
}

CurlEngine::~CurlEngine() {
    stop();
    if (thread_.joinable()) {
        thread_.detach();  // destroyed on its own thread, which releases everything as it ends
    }
}

void CurlEngine::stop() {
    bool self = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        if (state_->wakeable != nullptr) {
            curl_multi_wakeup(state_->wakeable);
        }
        self = state_->thread == std::this_thread::get_id();
    }
    if (self) {
        return;
    }
    std::lock_guard join(joining_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CurlEngine::submit(std::shared_ptr<const Request> request,
                        std::unique_ptr<Completion> completion) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->completion = std::move(completion);
    t->deadline = Clock::now() + state_->policy.requestTimeout;
    std::unique_lock lock(state_->mutex);
    if (state_->stopping || state_->failed || state_->ended) {
        const bool canceled = state_->stopping;
        lock.unlock();
        HandingOver notFromTheLoop(false);  // the caller's own thread, inside its own call
        (*t->completion)(canceled
                             ? HttpResult{std::make_error_code(std::errc::operation_canceled), {}}
                             : transportFailure(CURLE_FAILED_INIT, "curl_multi_init failed"));
        return;
    }
    state_->pending.push_back(std::move(t));
    state_->hasPending.store(true, std::memory_order_release);
    if (state_->polling && state_->wakeable != nullptr) {
        state_->polling = false;  // one wake is enough
        curl_multi_wakeup(state_->wakeable);
    }
}

}  // namespace nimbrel::net
