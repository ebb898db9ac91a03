#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackService.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

// A raw TCP client, so that the service is checked against bytes no HTTP library tidied up.
class RawConnection {
  public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until `marker` has been seen `times` times, the peer closes, or 5 s pass.
    std::string readUntil(std::string_view marker, int times) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int seen = 0;
            for (auto at = got.find(marker); at != std::string::npos;
                 at = got.find(marker, at + 1)) {
                ++seen;
            }
            if (seen >= times) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(LoopbackService, ParsesPipelinedChunkedAndSizedRequestsOnOneConnection) {
    LoopbackService service;
    Reply first;
    first.status = 500;
    first.body = "first";
    Reply second;
    second.status = 201;
    second.body = "second";
    service.script("/s", {first, second});

    RawConnection c(service.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("POST /s?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nB: 2\r\n"
               "A: 1\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
               "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nwxyz"));
    std::string answers = c.readUntil("second", 1);
    ASSERT_TRUE(c.send("POST /s HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    answers += c.readUntil("second", 1);  // the last reply repeats

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/s?x=1");
    EXPECT_EQ(requests[0].body, "abcde");
    EXPECT_EQ(requests[0].headers[2], (std::pair<std::string, std::string>{"B", "2"}));
    EXPECT_EQ(requests[0].headers[3], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(requests[1].body, "wxyz");
    EXPECT_EQ(requests[0].connection, requests[2].connection);
    EXPECT_EQ(service.connectionCount(), 1u);
    auto statusAt = [&](std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= n; ++i) {
            at = answers.find("HTTP/1.1 ", at) + 9;
        }
        return answers.substr(at, 3);
    };
    EXPECT_EQ(statusAt(0), "500");
    EXPECT_EQ(statusAt(1), "201");
    EXPECT_EQ(statusAt(2), "201");
}

TEST(LoopbackService, StopEndsStalledConnectionsAndStartKeepsThePort) {
    auto service = std::make_unique<LoopbackService>();
    Reply stall;
    stall.action = Reply::Action::stallBeforeReply;
    service->script("/stall", {stall});
    const int port = service->port();
    RawConnection halfRequest(port);
    ASSERT_TRUE(halfRequest.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    RawConnection stalled(port);
    ASSERT_TRUE(stalled.send("POST /stall HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(service->waitForRequests(1, 5s, "/stall"));

    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stalled.readUntil("HTTP", 1), "");  // closed without an answer
    EXPECT_FALSE(RawConnection(port).connected());

    ASSERT_TRUE(service->start());
    EXPECT_EQ(service->port(), port);
    RawConnection again(port);
    ASSERT_TRUE(again.send("POST /y HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_NE(again.readUntil("{}", 1).find("HTTP/1.1 200"), std::string::npos);

    RawConnection stalledAgain(port);
    ASSERT_TRUE(stalledAgain.send("POST /stall HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(service->waitForRequests(2, 5s, "/stall"));
    auto destroyed = std::async(std::launch::async, [&] { service.reset(); });
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace nimbrel::test
