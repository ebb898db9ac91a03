#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::test {

// One request as it arrived at the loopback service.
struct RecordedRequest {
    std::string method;
    std::string path;                                          // the request target, query included
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they arrived
    std::string body;                                          // raw bytes
    std::size_t connection = 0;  // which TCP connection carried it (1, 2, ...)
    std::chrono::steady_clock::time_point receivedAt;

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// What the service does with one request.
struct Reply {
    enum class Action {
        respond,           // send the status, headers and body (after `delay`)
        stallMidBody,      // send the headers and half the body, then go quiet until stopped
        stallBeforeReply,  // read the request, then send nothing until stopped
        closeConnection,   // read the request, then close the socket without a reply
        resetMidAnswer,    // send the headers and half the body, then reset the connection
        trickle,           // send the headers, then one byte of the body every `delay`
    };
    // A 1xx status is sent as an interim answer and the connection is then closed: HTTP/1.1
    // has no final 1xx answer. 204 and 304 are sent without a body.
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
    std::chrono::milliseconds delay{0};
    Action action = Action::respond;
};

// A reply with `status` and `body`, sent after `delay`.
inline Reply answer(int status, std::string body = "{}",
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.delay = delay;
    return reply;
}

// A reply that does `what` instead of answering plainly; `body` is what it sends of one.
inline Reply action(Reply::Action what, std::string body = "{}") {
    Reply reply;
    reply.action = what;
    reply.body = std::move(body);
    return reply;
}

// A real HTTP/1.1 server on 127.0.0.1 with a free port, for tests. Keeps connections alive.
// Replies are scripted per path: each request to the path takes the next reply of its script,
// and the last reply repeats. Unscripted paths answer the default reply (200 "{}").
class LoopbackService {
  public:
    LoopbackService();
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    int port() const;

    void script(std::string path, std::vector<Reply> replies);
    void setDefault(Reply reply);
    // Answers every request by calling `responder` (on the connection's thread, before the
    // request is recorded) instead of the scripts; an empty function goes back to the scripts.
    // For services whose answer depends on what arrives, such as one that fails at random.
    void respondWith(std::function<Reply(const RecordedRequest&)> responder);

    // What arrived, oldest first (the latest 100000 requests).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until at least `count` requests (to `path`, if given) arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                         std::string_view path = {}) const;
    std::size_t connectionCount() const;  // TCP connections accepted so far

    void clearRequests();
    void resetScripts();

    // Stops listening and drops every connection (the service "goes away": connections are
    // refused); the port stays bound meanwhile, so start() listens again on the same port and
    // no other service is handed it.
    void stop();
    bool start();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::test
