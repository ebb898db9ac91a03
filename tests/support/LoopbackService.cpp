/*
 * Runs a small HTTP/1.1 server on the loopback interface, with one accept thread and one thread
 * for each connection. A connection's thread parses a request out of its buffer, asks the
 * responder if one is set, records the request, wakes waiters, and then acts out the chosen reply,
 * faults such as stalls and resets included. Test threads and connection threads share the
 * scripts, responder and record under one mutex, while a stop flag polled in short slices ends
 * every loop. Sockets are closed only after the thread using them has been joined, whether by the
 * accept loop or by stop().
 */
#include "support/LoopbackService.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "support/Sockets.hpp"

namespace nimbrel::test {

namespace {

using Clock = std::chrono::steady_clock;
using sockets::Socket;

// Every wait in the service is a poll with this slice, so stop() is noticed quickly.
constexpr int kSliceMs = 20;
// Also limits a single chunk-size or trailer line that has not ended yet.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Applies to the decoded body, whether its length is declared or it comes in chunks.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// Counts finished connections that are not reaped yet. A connection beyond the cap is closed at
// once and gets no number.
constexpr std::size_t kMaxConnections = 512;
// The oldest requests are forgotten beyond this many, so long benchmark runs stay bounded.
constexpr std::size_t kMaxRecorded = 100000;

// The sizes are compared first because std::equal is given no end for `b`. The casts matter
// because std::tolower is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Matches anywhere in the text, so a list such as "keep-alive, Close" is searched without being
// split. An empty needle matches everything.
bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) {
        return false;
    }
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (equalsIgnoreCase(haystack.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

// The result is a view into the caller's storage and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Codes not listed get the neutral word "Status", so a script may use any number.
const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// A status whose answer carries no body (and no Content-Length).
bool bodyless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Held through a unique_ptr so that its address stays fixed while the thread uses it, even when
// the owner moves between lists. The thread must be joined before this is destroyed.
struct Connection {
    Socket fd = sockets::kNone;
    std::size_t number = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
    bool reset = false;  // set by its thread before `finished`: close with a reset
};

// `next` counts the replies handed out and stops at replies.size(). All connections asking for the
// path share it.
struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
};

}  // namespace

// Returns a copy, so an absent header and an empty one look the same; hasHeader() tells them
// apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Where both locks are needed, `lifecycle` is taken before `mutex`. No thread is ever joined with
// `mutex` held, because connection threads need it to record a request.
struct LoopbackService::Impl {
    // Guards everything below except the atomics and the threads' private state.
    mutable std::mutex mutex;
    // Signalled after each recorded request and at the end of stop(); used with `mutex`.
    mutable std::condition_variable arrived;
    std::deque<RecordedRequest> recorded;
    std::map<std::string, Script, std::less<>> scripts;
    Reply defaultReply;
    // Copied under the lock and called without it.
    std::function<Reply(const RecordedRequest&)> responder;
    // Runs on across stop() and start(), so connection numbers do not repeat within one service.
    std::size_t accepted = 0;
    std::list<std::unique_ptr<Connection>> connections;

    // Serialises start() and stop() against each other.
    std::mutex lifecycle;
    // True also means "not running", which is why it starts out true: the first start() must not
    // take the service for a running one.
    std::atomic<bool> stopping{true};
    // Zero until the first successful start(), then fixed for the life of the service.
    std::atomic<int> port{0};
    // Polled by the accept thread without a lock, so it may be closed only after that thread is
    // joined.
    Socket listenFd = sockets::kNone;
    // While stopped, the port stays bound (not listening: connections are refused), so that
    // another test's service cannot be given it and answer for this one.
    Socket placeholder = sockets::kNone;
    std::thread acceptThread;

    // Joins all threads before the members they use are destroyed, and gives up the port.
    ~Impl() { stop(false); }

    // Starting a running service is a successful no-op. Scripts, records and counters are left as
    // they were.
    bool start() {
        std::lock_guard life(lifecycle);
        if (!stopping.load()) {
            return true;
        }
        Socket fd = sockets::open();
        if (fd == sockets::kNone) {
            return false;
        }
        // Lets the port be bound again while old connections from before a stop() still linger in
        // TIME_WAIT.
        int one = 1;
        sockets::setOption(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Our own placeholder holds the port, so it has to go before the bind below.
        if (placeholder != sockets::kNone) {
            sockets::close(placeholder);
            placeholder = sockets::kNone;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 on the first start asks the system for a free port; later starts ask for the
        // saved one.
        addr.sin_port = htons(static_cast<std::uint16_t>(port.load()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 128) != 0) {
            sockets::close(fd);
            return false;
        }
        // Reads back which port the system picked when 0 was asked for.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port.store(ntohs(addr.sin_port));
        listenFd = fd;
        // Must be cleared before the thread starts, or acceptLoop() could see it still set and
        // return at once.
        stopping.store(false);
        acceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    // The order is accept thread, listening socket, then connections. With `keepPort` false the
    // port is released for good, as the destructor wants.
    void stop(bool keepPort = true) {
        std::lock_guard life(lifecycle);
        // The exchange lets only the first call tear things down. A later call can still release
        // the placeholder, as when a stopped service is destroyed.
        if (stopping.exchange(true)) {
            if (!keepPort && placeholder != sockets::kNone) {
                sockets::close(placeholder);
                placeholder = sockets::kNone;
            }
            return;
        }
        // Once this thread is gone nothing adds connections, so the list taken below is complete.
        if (acceptThread.joinable()) {
            acceptThread.join();
        }
        // Opened before the listener closes, so that little happens between giving up the port and
        // binding it again.
        Socket keep = keepPort ? sockets::open() : sockets::kNone;
        if (keep != sockets::kNone) {
            int one = 1;
            sockets::setOption(keep, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockets::close(listenFd);
        listenFd = sockets::kNone;
        if (keep != sockets::kNone) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(port.load()));
            // Bound but never listening. If the bind fails there is no placeholder, and start()
            // still asks for the saved port.
            if (::bind(keep, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                placeholder = keep;
            } else {
                sockets::close(keep);
            }
        }
        std::list<std::unique_ptr<Connection>> all;
        {
            // The list is taken under the lock but joined outside it: a thread about to record its
            // request needs this mutex, and would never finish if it were held here.
            std::lock_guard lock(mutex);
            all.swap(connections);
        }
        // Wakes every connection thread out of recv/send; each notices `stopping` within a slice.
        for (auto& c : all) {
            ::shutdown(c->fd, sockets::kShutBoth);
        }
        for (auto& c : all) {
            c->thread.join();
            closeSocket(*c);
        }
        // Waiters only recheck their count: a stop does not end waitForRequests() early.
        arrived.notify_all();
    }

    // Call only after joining the connection's thread, which makes reading the plain `reset` flag
    // free of races.
    static void closeSocket(Connection& c) {
        if (c.reset) {
            // No linger: close() sends RST instead of FIN.
            linger abort{1, 0};
            sockets::setOption(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        sockets::close(c.fd);
    }

    // Moves finished connections out under the lock, then joins without it. `finished` is the last
    // thing a thread sets, so these joins hardly wait.
    void reapFinished() {
        std::list<std::unique_ptr<Connection>> done;
        {
            std::lock_guard lock(mutex);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->finished.load()) {
                    done.push_back(std::move(*it));
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : done) {
            c->thread.join();
            closeSocket(*c);  // closed only after its thread ended, so the number is never reused
        }
    }

    void acceptLoop() {
        pthread_setname_np(pthread_self(), "loopback-accept");
        while (!stopping.load()) {
            // Running on every pass, at least about every 20 ms when idle, is what makes a
            // requested reset reach the peer promptly.
            reapFinished();
            if (sockets::pollOne(listenFd, POLLIN, kSliceMs) <= 0) {
                continue;
            }
            Socket fd = sockets::acceptFrom(listenFd);
            if (fd == sockets::kNone) {
                continue;
            }
            // Without this, small writes such as single trickled bytes could be held back and
            // merged by the TCP stack.
            int one = 1;
            sockets::setOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            if (connections.size() >= kMaxConnections) {
                sockets::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            // Incremented first, so the first connection is number 1.
            c->number = ++accepted;
            Connection* raw = c.get();
            // The raw pointer stays valid because whoever owns the Connection joins this thread
            // before destroying it. `finished` must be set last, as it invites the reaper to join
            // and close.
            c->thread = std::thread([this, raw] {
                serve(*raw);
                raw->finished.store(true);
            });
            connections.push_back(std::move(c));
        }
    }

    // Waits until `fd` has something to read or `deadline` passes. Returns false when the
    // service stops or the peer closed; bytes that arrive meanwhile are appended to `buf`.
    bool waitReadable(Socket fd, std::string& buf, std::optional<Clock::time_point> deadline) {
        // Without a deadline this returns true after the first bytes. With one it is an
        // interruptible sleep that keeps reading: a 50 ms wait polls for about 20, 20 and 10 ms,
        // and true means the time is up.
        while (!stopping.load()) {
            int slice = kSliceMs;
            if (deadline) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                // The cast drops fractions, so less than a whole millisecond left counts as
                // passed. A zero delay returns true without polling.
                if (left.count() <= 0) {
                    return true;
                }
                slice = static_cast<int>(std::min<long long>(left.count(), kSliceMs));
            }
            int r = sockets::pollOne(fd, POLLIN, slice);
            if (r < 0 && errno != EINTR) {
                return false;
            }
            // A timeout or an interrupted poll goes round again, to look at `stopping` and the
            // deadline afresh.
            if (r <= 0) {
                continue;
            }
            char chunk[16 * 1024];
            ssize_t n = sockets::receive(fd, chunk, sizeof chunk);
            // Zero bytes means that the peer closed its side.
            if (n <= 0) {
                return false;
            }
            // Bounds what a peer can pile up, including data sent early for later requests: 8 MiB
            // plus 64 KiB. Callers treat going over as a closed connection.
            if (buf.size() + static_cast<std::size_t>(n) > kMaxHeaderBytes + kMaxBodyBytes) {
                return false;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            if (!deadline) {
                return true;
            }
        }
        return false;
    }

    // Reads until the service stops or the peer closes: the stall actions.
    void idleUntilGone(Socket fd) {
        // Emptied after every read, so a long stall never reaches the buffer limit.
        std::string discard;
        while (waitReadable(fd, discard, std::nullopt)) {
            discard.clear();
        }
    }

    // Polls for room before each write, so that a peer that has stopped reading cannot keep stop()
    // waiting. False means stopped or failed, possibly after part of the data went out.
    bool sendAll(Socket fd, std::string_view data) {
        while (!data.empty()) {
            if (stopping.load()) {
                return false;
            }
            int r = sockets::pollOne(fd, POLLOUT, kSliceMs);
            if (r < 0 && errno != EINTR) {
                return false;
            }
            if (r <= 0) {
                continue;
            }
            ssize_t n = sockets::sendSome(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return false;
            }
            // A write may take only part of the data; the rest goes in the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Makes sure `buf` holds at least `size` bytes.
    bool fill(Socket fd, std::string& buf, std::size_t size) {
        // A size of 0 succeeds without touching the socket.
        while (buf.size() < size) {
            if (!waitReadable(fd, buf, std::nullopt)) {
                return false;
            }
        }
        return true;
    }

    // `closed` ends the connection silently, whereas `malformed` is answered with a 400 first.
    enum class ReadOutcome { request, closed, malformed };

    // `buf` belongs to the connection and outlives the request: bytes beyond this request stay in
    // it and begin the next one.
    ReadOutcome readRequest(Socket fd, std::string& buf, RecordedRequest& out, bool& keepAlive) {
        std::size_t headerEnd;
        // The limit is tested only while the blank line is missing, so a head completed by the
        // read that crosses the limit is still accepted.
        while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > kMaxHeaderBytes) {
                return ReadOutcome::malformed;
            }
            if (!waitReadable(fd, buf, std::nullopt)) {
                return ReadOutcome::closed;
            }
        }
        // A view into `buf`, which must therefore stay unchanged until the headers have been
        // copied out.
        std::string_view head(buf.data(), headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        // The first and last spaces delimit the target. In "GET /a?b=1 HTTP/1.1" they are at 3 and
        // 10, which gives the six characters "/a?b=1". A line with no space or just one is
        // malformed.
        std::size_t sp1 = requestLine.find(' ');
        std::size_t sp2 = requestLine.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            return ReadOutcome::malformed;
        }
        out.method = std::string(requestLine.substr(0, sp1));
        out.path = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        // Any other version text gets the older rule below, where a connection closes unless
        // keep-alive is asked for.
        const bool http11 = requestLine.substr(sp2 + 1) == "HTTP/1.1";
        out.headers.clear();
        std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            // The last header has no line break here, since `head` ends before the blank line's
            // separator.
            if (next == std::string_view::npos) {
                next = head.size();
            }
            std::string_view line = head.substr(pos, next - pos);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                return ReadOutcome::malformed;
            }
            out.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
            pos = next + 2;
        }
        buf.erase(0, headerEnd + 4);

        const std::string connection = out.header("Connection");
        keepAlive = http11 ? !containsIgnoreCase(connection, "close")
                           : containsIgnoreCase(connection, "keep-alive");
        // Such a client may hold its body back until it sees this interim answer, so it has to go
        // out before the body is read.
        if (containsIgnoreCase(out.header("Expect"), "100-continue")) {
            if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
                return ReadOutcome::closed;
            }
        }

        out.body.clear();
        // Chunked coding takes precedence: a Content-Length beside it is not looked at.
        if (containsIgnoreCase(out.header("Transfer-Encoding"), "chunked")) {
            return readChunked(fd, buf, out.body);
        }
        if (out.hasHeader("Content-Length")) {
            std::string value = out.header("Content-Length");
            std::size_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be a number: "12x" leaves the "x" over, while "-1", an empty
            // value and an overflow all report an error.
            if (ec != std::errc() || end != value.data() + value.size() || length > kMaxBodyBytes) {
                return ReadOutcome::malformed;
            }
            if (!fill(fd, buf, length)) {
                return ReadOutcome::closed;
            }
            out.body = buf.substr(0, length);
            buf.erase(0, length);
        }
        // With neither header the body is empty.
        return ReadOutcome::request;
    }

    // Appends decoded chunks to `body`, which the caller has cleared, and leaves whatever follows
    // the message in `buf`.
    ReadOutcome readChunked(Socket fd, std::string& buf, std::string& body) {
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = buf.find("\r\n")) == std::string::npos) {
                if (buf.size() > kMaxHeaderBytes) {
                    return ReadOutcome::malformed;
                }
                if (!waitReadable(fd, buf, std::nullopt)) {
                    return ReadOutcome::closed;
                }
            }
            // The size in hex, then nothing or an extension (";name=value"). A size past what
            // fits, or past the body's cap, is refused before any of its bytes is read; the cap
            // is compared without adding to the size, which a huge one would wrap around.
            std::size_t size = 0;
            const char* lineStart = buf.data();
            const char* lineStop = buf.data() + lineEnd;
            auto [end, ec] = std::from_chars(lineStart, lineStop, size, 16);
            while (end != lineStop && (*end == ' ' || *end == '\t')) {
                ++end;
            }
            // "1a;x=y" gives 26 and stops at the semicolon, while "0x10" stops at the "x" and is
            // refused. Every accepted chunk passed this test, so body.size() never exceeds the cap
            // and the subtraction cannot wrap.
            if (ec != std::errc() || end == lineStart || (end != lineStop && *end != ';') ||
                size > kMaxBodyBytes - body.size()) {
                return ReadOutcome::malformed;
            }
            buf.erase(0, lineEnd + 2);
            if (size == 0) {
                // Trailers (ignored) up to the empty line.
                while (true) {
                    while ((lineEnd = buf.find("\r\n")) == std::string::npos) {
                        if (buf.size() > kMaxHeaderBytes) {
                            return ReadOutcome::malformed;
                        }
                        if (!waitReadable(fd, buf, std::nullopt)) {
                            return ReadOutcome::closed;
                        }
                    }
                    // Erased before the test, so that the empty line itself is consumed too and
                    // the next request starts cleanly.
                    buf.erase(0, lineEnd + 2);
                    if (lineEnd == 0) {
                        return ReadOutcome::request;
                    }
                }
            }
            // The extra two bytes are the line break after the data. A chunk of 5 waits for 7
            // bytes, keeps 5 and drops 7 from the buffer.
            if (!fill(fd, buf, size + 2)) {
                return ReadOutcome::closed;
            }
            body.append(buf, 0, size);
            buf.erase(0, size + 2);
        }
    }

    Reply nextReply(std::string_view target) {
        // The query is cut off: "/a?x=1" uses the script for "/a". Without a "?" the whole target
        // is the key.
        std::string_view key = target.substr(0, target.find('?'));
        std::lock_guard lock(mutex);
        auto it = scripts.find(key);
        // An empty script counts as none, which also keeps the `size() - 1` below from wrapping.
        if (it == scripts.end() || it->second.replies.empty()) {
            return defaultReply;
        }
        Script& s = it->second;
        // With two replies `next` goes 0, 1, 2 and then stays, so the index goes 0, 1, 1 and the
        // last reply repeats.
        Reply r = s.replies[std::min(s.next, s.replies.size() - 1)];
        if (s.next < s.replies.size()) {
            ++s.next;
        }
        return r;
    }

    // Content-Length states the full body size even when less will be sent. That is how a client
    // can tell that a half-sent body is incomplete.
    static std::string responseHead(const Reply& reply, bool keepAlive) {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        if (!bodyless(reply.status)) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
        }
        if (!keepAlive) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        return head;
    }

    // Handles requests one after another until either side ends the connection. It never closes
    // the socket itself, since the descriptor must stay taken until this thread is joined.
    void serve(Connection& c) {
        pthread_setname_np(pthread_self(), "loopback-conn");
        std::string buf;
        while (!stopping.load()) {
            RecordedRequest request;
            bool keepAlive = true;
            ReadOutcome outcome = readRequest(c.fd, buf, request, keepAlive);
            if (outcome == ReadOutcome::closed) {
                break;
            }
            if (outcome == ReadOutcome::malformed) {
                Reply bad;
                bad.status = 400;
                bad.body = "";
                // The result does not matter, as the connection ends either way.
                sendAll(c.fd, responseHead(bad, false));
                break;
            }
            request.connection = c.number;
            request.receivedAt = Clock::now();
            // Copied because `request` is moved into the record before the reply is chosen.
            const std::string target = request.path;
            const bool isHead = request.method == "HEAD";
            std::optional<Reply> answered;
            {
                // Called on a copy and without the lock, so a responder may use the service's own
                // methods and a slow one holds up only its connection. Several connections may
                // call it at once, and it must not throw, because nothing on this thread catches.
                std::function<Reply(const RecordedRequest&)> respond;
                {
                    std::lock_guard lock(mutex);
                    respond = responder;
                }
                if (respond) {
                    answered = respond(request);
                }
            }
            {
                std::lock_guard lock(mutex);
                // Recorded before any of the final reply is sent, so a client that has its answer
                // will find its request in requests().
                recorded.push_back(std::move(request));
                if (recorded.size() > kMaxRecorded) {
                    recorded.pop_front();
                }
            }
            arrived.notify_all();

            // A responder's answer leaves the scripts where they were; only nextReply() advances
            // them.
            Reply reply = answered ? std::move(*answered) : nextReply(target);
            if (reply.action == Reply::Action::closeConnection) {
                break;
            }
            if (reply.action == Reply::Action::stallBeforeReply) {
                idleUntilGone(c.fd);
                break;
            }
            // Trickle spends its delay between bytes instead. Anything the peer sends during the
            // wait is kept in `buf` for the next request.
            if (reply.action != Reply::Action::trickle && reply.delay.count() > 0 &&
                !waitReadable(c.fd, buf, Clock::now() + reply.delay)) {
                break;
            }
            std::string head = responseHead(reply, keepAlive);
            if (reply.action == Reply::Action::stallMidBody) {
                // Rounds down: "{}" sends one byte, and a body of one byte sends none.
                std::string_view half(reply.body.data(), reply.body.size() / 2);
                if (sendAll(c.fd, head) && sendAll(c.fd, half)) {
                    idleUntilGone(c.fd);
                }
                break;
            }
            if (reply.action == Reply::Action::resetMidAnswer) {
                std::string_view half(reply.body.data(), reply.body.size() / 2);
                if (sendAll(c.fd, head) && sendAll(c.fd, half)) {
                    // Returning here skips the shutdown at the end, which would otherwise announce
                    // an orderly close before the reset.
                    c.reset = true;
                    return;  // closed with a reset by whoever joins this thread, at once
                }
                break;
            }
            if (reply.action == Reply::Action::trickle) {
                bool open = sendAll(c.fd, head);
                for (std::size_t i = 0; open && i < reply.body.size(); ++i) {
                    // The wait comes before every byte, the first included, so 10 bytes at 50 ms
                    // take about half a second.
                    open = waitReadable(c.fd, buf, Clock::now() + reply.delay) &&
                           sendAll(c.fd, std::string_view(reply.body).substr(i, 1));
                }
                if (!open || !keepAlive) {
                    break;
                }
                continue;
            }
            if (reply.status < 200) {
                sendAll(c.fd, head);
                break;
            }
            // A HEAD answer keeps the Content-Length of the body it leaves out.
            if (!bodyless(reply.status) && !isHead) {
                head += reply.body;
            }
            if (!sendAll(c.fd, head) || !keepAlive) {
                break;
            }
        }
        // The socket is closed by whoever joins this thread; shutting it down here tells the
        // peer at once.
        ::shutdown(c.fd, sockets::kShutBoth);
    }
};

// Listening has begun by the time this returns, so url() is usable at once.
LoopbackService::LoopbackService() : impl_(std::make_unique<Impl>()) {
    if (!impl_->start()) {
        throw std::runtime_error("loopback service: cannot listen on 127.0.0.1");
    }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
LoopbackService::~LoopbackService() = default;

std::string LoopbackService::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// Needs no lock, and keeps its value while the service is stopped.
int LoopbackService::port() const {
    return impl_->port.load();
}

// Replaces any earlier script for the path and begins at its first reply. Give the path without a
// query, since lookups strip it.
void LoopbackService::script(std::string path, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)] = Script{std::move(replies), 0};
}

void LoopbackService::setDefault(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultReply = std::move(reply);
}

// A request that has already copied the old responder still gets its answer from that one.
void LoopbackService::respondWith(std::function<Reply(const RecordedRequest&)> responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

// A snapshot: requests arriving later do not change it.
std::vector<RecordedRequest> LoopbackService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

std::vector<RecordedRequest> LoopbackService::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
        // Compares without the query, so "/a?x=1" is found under "/a", while a `path` that
        // contains a "?" finds nothing.
        if (std::string_view(r.path).substr(0, r.path.find('?')) == path) {
            out.push_back(r);
        }
    }
    return out;
}

// Looks at what is in the record now, so requests from before the call count and cleared ones do
// not. Returns false if the count is not reached in time.
bool LoopbackService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                                      std::string_view path) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] {
        if (path.empty()) {
            return impl_->recorded.size() >= count;
        }
        std::size_t n = 0;
        for (const auto& r : impl_->recorded) {
            if (std::string_view(r.path).substr(0, r.path.find('?')) == path) {
                ++n;
            }
        }
        return n >= count;
    });
}

std::size_t LoopbackService::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// Leaves connectionCount() and the positions in the scripts alone.
void LoopbackService::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// Removes the responder as well, since it would otherwise override the scripts set next.
void LoopbackService::resetScripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
    impl_->defaultReply = Reply{};
    impl_->responder = nullptr;
}

// Returns after every service thread has ended; scripts and recorded requests survive for a later
// start().
void LoopbackService::stop() {
    impl_->stop();
}

// False means that the port could not be listened on again.
bool LoopbackService::start() {
    return impl_->start();
}

}  // namespace nimbrel::test
