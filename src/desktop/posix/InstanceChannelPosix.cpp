// The single-instance channel on POSIX systems: a Unix-domain stream socket in a folder that
// only this user can enter, a lock file that names the running instance, and a listening
// thread that takes "open <url>\n" messages from this user's processes only.
#include "desktop/InstanceChannel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/NimbrelLog.hpp"

namespace nimbrel::instance_channel {
namespace {

using Clock = std::chrono::steady_clock;

// A hostile or broken client holds a slot for at most this long.
constexpr auto kClientDeadline = std::chrono::milliseconds(1000);
// Connections served at once; more are refused at once, so that a flood cannot pile up.
constexpr std::size_t kMaxOpenConnections = 64;

// The five bytes that forward() puts before the URL and answer() asks for; they count towards the
// length limit in readFrom().
constexpr std::string_view kOpen = "open ";

// "/run/a.sock" gives "/run", "/a.sock" gives "/" and "a.sock" gives ".", so the result is never
// empty and can go straight to mkdir() and lstat().
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A folder that is this user's alone: a real folder (no symbolic link), owned by the effective
// user, that nobody else may enter or list. Made with mode 0700 when `create` says so.
bool privateFolder(const std::string& dir, bool create, bool reportMissing) {
    // mkdir() makes the last folder of the path only. One that is there already is no failure
    // here: the tests below judge it just like a new one.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        NimbrelLog::error("인스턴스 채널 폴더를 만들 수 없습니다: " + dir);
        return false;
    }
    struct stat info {};
    // lstat() rather than stat(), so that a symbolic link is seen as itself and fails the S_ISDIR
    // test.
    if (::lstat(dir.c_str(), &info) != 0) {
        if (reportMissing) {
            NimbrelLog::error("인스턴스 채널 폴더가 없습니다: " + dir);
        }
        return false;
    }
    // The mode test in numbers: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and fails.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        NimbrelLog::error("인스턴스 채널 폴더가 이 사용자 전용이 아닙니다: " + dir);
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The test is ">=" because one byte must stay zero to end the path: with Linux's 108-byte
    // sun_path, 107 characters is the longest that fits. Clearing the structure first supplies
    // that zero.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    return true;
}

// For the side that connects, Linux reports the credentials held when the other process called
// listen(), so forward() learns whose socket it reached before it sends the URL. A failed query
// counts as another user.
bool peerIsThisUser(int fd) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// The result is dropped on purpose: a client that has gone loses its reply and nothing else.
// MSG_NOSIGNAL keeps such a send from raising SIGPIPE in the whole process.
void sendBestEffort(int fd, std::string_view bytes) {
    // A short reply into an empty socket buffer: one nonblocking send, never a wait.
    [[maybe_unused]] auto sent =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Owns the lock, the listening socket, the wake pipe and the socket's path, all handed over by
// listen(). One thread runs run() from construction until the destructor wakes it; accepting,
// reading, answering and the URL handler all happen there, so the connections and the token count
// need no mutex.
class PosixListener final : public Listener {
  public:
    PosixListener(std::string address, int lockFd, int listenFd, int wakeRead, int wakeWrite,
                  URLHandler onURL)
        : address_(std::move(address)),
          lockFd_(lockFd),
          listenFd_(listenFd),
          wakeRead_(wakeRead),
          wakeWrite_(wakeWrite),
          onURL_(std::move(onURL)) {
        // Started in the body, when the members that run() uses at once are set.
        thread_ = std::thread([this] { run(); });
    }

    ~PosixListener() override {
        // Nobody reads this byte, so the pipe stays readable and the thread finds it at its next
        // poll() even if it was busy when the byte came. join() then waits for a handler call in
        // progress to end.
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wakeWrite_, &byte, 1);
        if (thread_.joinable()) {
            thread_.join();
        }
        // Only after join(), when the thread can no longer touch the list.
        for (auto& connection : connections_) {
            ::close(connection.fd);
        }
        ::close(listenFd_);
        // Removed while the lock is still held: a newer instance's socket is never removed.
        ::unlink(address_.c_str());
        ::close(lockFd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    const std::string& address() const override { return address_; }

  private:
    // An accepted client whose message is not whole yet. The deadline is set once on accepting and
    // new bytes do not move it, so sending one byte at a time gains no time.
    struct Connection {
        int fd;
        Clock::time_point deadline;
        std::string received;
    };

    // Each round builds the poll list anew: the wake pipe at 0, the listening socket at 1, the
    // connections from 2 on. The code after poll() relies on these positions.
    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wakeRead_, POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            auto now = Clock::now();
            auto next = now + std::chrono::hours(1);
            for (const auto& connection : connections_) {
                fds.push_back({connection.fd, POLLIN, 0});
                next = std::min(next, connection.deadline);
            }
            // The cast drops the fraction: 999.4 ms left becomes 999, and the added 1 makes it
            // 1000, so that poll() does not return just short of the deadline and spin. A deadline
            // 3 ms past gives -2, which max() turns into 0; a negative timeout would mean waiting
            // without end.
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) <
                    0 &&
                errno != EINTR) {
                return;
            }
            if (fds[0].revents != 0) {
                return;  // asked to stop
            }
            // Read again because poll() may have slept up to a deadline, which expire() would miss
            // with the earlier time.
            now = Clock::now();
            // Readable connections first (their slots free up), then new ones.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                // Any flag counts, since poll() also reports POLLHUP and POLLERR unasked; recv()
                // in readFrom() then meets the end or the error and the slot is freed.
                if (fds[i].revents != 0) {
                    readFrom(fds[i].fd, now);
                }
            }
            // After reading, so that a message which has just become whole is answered and not
            // timed out; before accepting, so that expired slots are free for new clients.
            expire(now);
            if (fds[1].revents != 0) {
                acceptAll(now);
            }
        }
    }

    void acceptAll(Clock::time_point now) {
        for (;;) {
            // accept4() does not pass on the listening socket's flags, so they are given for each
            // connection; readFrom() needs the nonblocking one to stop when no more bytes are
            // there.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // EAGAIN, or a client that went away meanwhile
            }
            // The user is checked before the slots are counted, so another user's connections
            // never take one.
            struct ucred peer {};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
                peer.uid != ::geteuid()) {
                ::close(fd);
                otherUser_.note(now, "uid: " + std::to_string(peer.uid));
                continue;
            }
            if (connections_.size() >= kMaxOpenConnections) {
                sendBestEffort(fd, "busy\n");
                ::close(fd);
                flood_.note(now);
                continue;
            }
            connections_.push_back({fd, now + kClientDeadline, {}});
        }
    }

    void readFrom(int fd, Clock::time_point now) {
        // Looked up by descriptor, not by position: an earlier call in the same round may have
        // erased an entry and moved those behind it. New clients come in only after all reading,
        // so none can have taken over a freed number.
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [fd](const Connection& c) { return c.fd == fd; });
        if (found == connections_.end()) {
            return;
        }
        Connection& connection = *found;
        char buffer[4096];
        // The longest good message: the prefix, a URL of kMaxURLBytes and the newline. It is
        // tested after appending, so `received` can pass it by at most one buffer.
        const auto limit = kOpen.size() + kMaxURLBytes + 1;
        for (;;) {
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return;  // the rest comes later
                }
                close(found);
                return;
            }
            if (got == 0) {
                // Ended before a whole message: garbage, unless it never said anything.
                if (!connection.received.empty()) {
                    garbage_.note(now, "불완전한 메시지");
                }
                close(found);
                return;
            }
            connection.received.append(buffer, static_cast<std::size_t>(got));
            // The first newline ends the message and what follows it is ignored: one connection
            // carries one URL.
            if (auto end = connection.received.find('\n'); end != std::string::npos) {
                // The view points into `received`, so the connection may be closed only after
                // answer() returns.
                answer(connection, std::string_view(connection.received).substr(0, end), now);
                close(found);
                return;
            }
            if (connection.received.size() > limit) {
                garbage_.note(now, "너무 긴 메시지");
                sendBestEffort(fd, "refused\n");
                close(found);
                return;
            }
        }
    }

    // Sends one of "ok", "busy" and "refused" and leaves closing to readFrom(). The form is
    // checked first, so a malformed message uses up no token.
    void answer(const Connection& connection, std::string_view message, Clock::time_point now) {
        if (message.substr(0, kOpen.size()) != kOpen ||
            !acceptableURL(message.substr(kOpen.size()))) {
            garbage_.note(now);
            sendBestEffort(connection.fd, "refused\n");
            return;
        }
        // A token bucket: it gains kURLsPerSecond tokens a second, up to kBurstURLs, and a URL
        // needs a whole one. At 0.9 the reply is "busy", but the 0.9 stays and counts next time.
        // Messages read in one round share `now`, so the later ones add nothing.
        const double elapsed = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(kBurstURLs, tokens_ + elapsed * kURLsPerSecond);
        refilled_ = now;
        if (tokens_ < 1) {
            flood_.note(now);
            sendBestEffort(connection.fd, "busy\n");
            return;
        }
        tokens_ -= 1;
        // The handler runs on the listening thread, so other clients wait until it returns. An
        // exception that left the thread would end the process, so it becomes a "refused"; the
        // token stays spent.
        try {
            onURL_(std::string(message.substr(kOpen.size())));
        } catch (...) {
            sendBestEffort(connection.fd, "refused\n");
            return;
        }
        sendBestEffort(connection.fd, "ok\n");
    }

    void expire(Clock::time_point now) {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->deadline <= now) {
                garbage_.note(now, "시간 초과");
                sendBestEffort(it->fd, "refused\n");
                ::close(it->fd);
                // erase() gives the entry after the removed one, so the iterator moves on by
                // itself only in the other branch.
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Hides the system's close() inside the class, which is why that one is written "::close". It
    // ends the iterator and any reference to the entry, so callers return right after it.
    void close(std::vector<Connection>::iterator connection) {
        ::close(connection->fd);
        connections_.erase(connection);
    }

    std::string address_;
    int lockFd_;
    int listenFd_;
    int wakeRead_;
    int wakeWrite_;
    URLHandler onURL_;
    // Only the listening thread touches what follows.
    std::vector<Connection> connections_;
    // Starts full, so that a burst of links right after the start is accepted.
    double tokens_ = kBurstURLs;
    Clock::time_point refilled_ = Clock::now();
    RefusalLine otherUser_{"다른 사용자의 연결을 거부했습니다"};
    RefusalLine garbage_{"잘못된 인스턴스 메시지를 거부했습니다"};
    RefusalLine flood_{"전달된 링크가 너무 많아 거부했습니다"};
    std::thread thread_;
};

}  // namespace

std::string addressFor(const std::string& storePath) {
    // One store, one address, however its path is written (relative, "..", a linked folder).
    std::string absolute = storePath;
    std::error_code error;
    // Each step that fails leaves the last good form of the path in use. weakly_canonical() also
    // accepts a path whose last parts do not exist yet.
    if (auto plain = std::filesystem::absolute(storePath, error); !error) {
        absolute = plain.lexically_normal().string();
        if (auto resolved = std::filesystem::weakly_canonical(plain, error); !error) {
            absolute = resolved.lexically_normal().string();
        }
    }
    // Sixteen hex digits and ".sock" make 21 characters, well within the 32.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.sock",
                  static_cast<unsigned long long>(pathHash(absolute)));

    std::string dir;
    // A relative value is ignored like a missing one; the folder then lies beside the store.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        dir = std::string(runtime) + "/nimbrel";
    } else {
        dir = parentOf(absolute) + "/.nimbrel-instance";
    }
    std::string address = dir + "/" + name;
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
        // Too long for a socket address: a short folder of this user's own.
        address = "/tmp/nimbrel-" + std::to_string(::geteuid()) + "/" + name;
    }
    return address;
}

// Returns null both when another instance holds the lock and when something failed; only the log
// tells them apart. The order matters: private folder, lock, old socket removed, then the new one
// bound.
std::unique_ptr<Listener> listen(const std::string& address, URLHandler onURL) {
    sockaddr_un socketAddress{};
    if (!fillAddress(address, socketAddress) || !privateFolder(parentOf(address), true, true)) {
        return nullptr;
    }
    // The lock file is left in place for good. Were it removed, one process could hold the lock on
    // the removed file while another locked a new file of the same name.
    const std::string lockPath = address + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        NimbrelLog::error("인스턴스 잠금 파일을 열 수 없습니다: " + lockPath);
        return nullptr;
    }
    // The kernel drops this lock when its holder dies, so a killed instance blocks nobody.
    // O_CLOEXEC keeps programs started from here from holding it on.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        NimbrelLog::info("이미 실행 중인 인스턴스가 있습니다");
        return nullptr;
    }
    // Holding the lock, this process is the instance: a socket left here is a killed one's.
    ::unlink(address.c_str());
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // -1 marks an end that was never opened, so the clean-up below closes only what exists.
    int wake[2] = {-1, -1};
    if (listenFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) !=
            0 ||
        ::chmod(address.c_str(), 0600) != 0 || ::listen(listenFd, SOMAXCONN) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        NimbrelLog::error("인스턴스 채널을 열 수 없습니다: " + address);
        if (listenFd >= 0) {
            ::close(listenFd);
            ::unlink(address.c_str());
        }
        for (int fd : wake) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::close(lockFd);
        return nullptr;
    }
    return std::make_unique<PosixListener>(address, lockFd, listenFd, wake[0], wake[1],
                                           std::move(onURL));
}

// Returns true only if the instance answered "ok", which it sends after its handler returned
// without throwing. No instance, a refusal, "busy" and a timeout all give false.
bool forward(const std::string& address, std::string_view url, std::chrono::milliseconds timeout) {
    if (!acceptableURL(url)) {
        NimbrelLog::error("실행 중인 인스턴스에 전달할 수 없는 링크입니다");
        return false;
    }
    sockaddr_un socketAddress{};
    if (!fillAddress(address, socketAddress) || !privateFolder(parentOf(address), false, false)) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // 1500 ms becomes 1 second and 500000 microseconds. On Linux the send timeout also limits
    // connect() on a Unix-domain socket, which can wait when the queue is full.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) !=
            0 ||
        !peerIsThisUser(fd)) {
        return false;  // none runs (a killed one's socket refuses), or not ours
    }
    std::string message(kOpen);
    message.append(url).append("\n");
    // send() may take only part of the message, so it goes on from where the last call stopped.
    for (std::size_t sent = 0; sent < message.size();) {
        const auto n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16];
    // The reply may come in pieces. It ends at the newline, and 64 bytes without one are enough to
    // give up; each wait gets only the time left until the deadline.
    while (reply.find('\n') == std::string::npos && reply.size() < 64) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.rfind("ok\n", 0) == 0;
}

}  // namespace nimbrel::instance_channel
