/*
 * Wraps socket calls in inline functions with the same names and parameters on both platforms, so
 * that callers need no conditional code for them. A socket comes from open() or acceptFrom(),
 * equals kNone when that failed, and is given back with close(). On Windows open() also starts
 * Winsock, so it has to come before the other calls.
 */
#pragma once
// The few socket calls the loopback service makes, on POSIX and on Windows (Winsock), so that
// the same service runs in the Linux suite and in the suite cross-built for Windows.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <sys/types.h>
#include <cstddef>

namespace nimbrel::test::sockets {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNone = INVALID_SOCKET;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kNoSignal = 0;

inline void startUp() {
    static std::once_flag once;
    // Winsock must be started before the first socket call; call_once does it a single time, also
    // when several threads open sockets together.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
inline Socket open() {
    startUp();
    return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
inline Socket acceptFrom(Socket listening) {
    return ::accept(listening, nullptr, nullptr);
}
inline void close(Socket s) {
    ::closesocket(s);
}
inline int pollOne(Socket s, short events, int ms) {
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, ms);
}
inline ssize_t receive(Socket s, char* data, std::size_t size) {
    return ::recv(s, data, static_cast<int>(size), 0);
}
inline ssize_t sendSome(Socket s, const char* data, std::size_t size) {
    return ::send(s, data, static_cast<int>(size), 0);
}
inline int setOption(Socket s, int level, int name, const void* value, int size) {
    return ::setsockopt(s, level, name, static_cast<const char*>(value), size);
}
#else
using Socket = int;
inline constexpr Socket kNone = -1;
inline constexpr int kShutBoth = SHUT_RDWR;

inline Socket open() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline Socket acceptFrom(Socket listening) {
    // An accepted socket does not inherit close-on-exec from the listening one, so the flag is
    // given again.
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close(Socket s) {
    ::close(s);
}
inline int pollOne(Socket s, short events, int ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, ms);
}
inline ssize_t receive(Socket s, char* data, std::size_t size) {
    return ::recv(s, data, size, 0);
}
inline ssize_t sendSome(Socket s, const char* data, std::size_t size) {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed could raise SIGPIPE, which
    // by default ends the process. Fewer bytes than given may be taken, so callers must check the
    // count.
    return ::send(s, data, size, MSG_NOSIGNAL);
}
inline int setOption(Socket s, int level, int name, const void* value, int size) {
    return ::setsockopt(s, level, name, value, static_cast<socklen_t>(size));
}
#endif

}  // namespace nimbrel::test::sockets
