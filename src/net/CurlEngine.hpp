#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpResult.hpp"
#include "net/Request.hpp"
#include "net/RetryPolicy.hpp"
#include "platform/TlsRoots.hpp"

namespace nimbrel::net {

// Receives a post's result, once.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void operator()(HttpResult result) = 0;
};

// One libcurl multi handle and the one thread that drives it: every attempt of every post, the
// waits between them and the limits. Only that thread touches curl handles while it runs; other
// threads hand it posts under a mutex and wake it with curl_multi_wakeup.
//
// Each attempt sends its request at most once: libcurl would send a request again by itself
// when a kept-alive connection dies unanswered, and the engine refuses that second send, so the
// attempt fails instead and the schedule decides. Easy handles are kept and reused; the idle
// limit is the engine's own clock, counted from the request's send, so it holds to the
// millisecond.
class CurlEngine {
  public:
    // Every connection checks the service's certificate against `roots` when they were found,
    // else against the TLS library's defaults. `refused`, when given, runs on the network thread
    // for every attempt that the service answered 401 or 403 (with the status): the key was
    // refused.
    CurlEngine(const RetryPolicy& policy, std::vector<std::string> headerLines, TlsRoots roots,
               std::function<void(long status)> refused = {});
    ~CurlEngine();
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // Runs every attempt of `request` by the policy and hands the result to `completion` on the
    // network thread as soon as it is known (on the calling thread at once when the engine is
    // stopped or could not start). The completion must be short and must not block.
    void submit(std::shared_ptr<const Request> request, std::unique_ptr<Completion> completion);

    // True inside a completion that the network thread's loop runs (not one that submit() ran
    // at once on its caller's thread): the completion may then continue its caller's work there.
    static bool handingOverOnThisThread() noexcept;

    // Ends the thread, then cleans up every easy handle and the multi handle; posts that had not
    // ended fail with std::errc::operation_canceled. Idempotent. On the network thread itself
    // (from a completion) it only asks the thread to end.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::mutex joining_;  // two threads may stop the engine at once; one of them joins
    std::thread thread_;
};

}  // namespace nimbrel::net
