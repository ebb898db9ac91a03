#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/LoopbackService.hpp"
#include "support/Sockets.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

// A raw TCP client, so that the service is checked against bytes no HTTP library tidied up.
class RawConnection {
  public:
    explicit RawConnection(int port) {
        fd_ = sockets::open();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { sockets::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return sockets::sendSome(fd_, bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until `marker` has been seen `times` times, the peer closes, or 5 s pass.
    std::string readUntil(std::string_view marker, int times) {
        return read([&](const std::string& got) {
            int seen = 0;
            for (auto at = got.find(marker); at != std::string::npos;
                 at = got.find(marker, at + 1)) {
                ++seen;
            }
            return seen >= times;
        });
    }
    // Reads until the peer closes or 5 s pass.
    std::string readUntilClosed() {
        return read([](const std::string&) { return false; });
    }
    // Whether a read found the connection closed by the service.
    bool peerClosed() const { return peerClosed_; }

  private:
    template <typename Done>
    std::string read(Done done) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline && !done(got)) {
            if (sockets::pollOne(fd_, POLLIN, 50) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = sockets::receive(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                peerClosed_ = true;
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    sockets::Socket fd_ = sockets::kNone;
    bool connected_ = false;
    bool peerClosed_ = false;
};

TEST(LoopbackService, ParsesPipelinedChunkedAndSizedRequestsOnOneConnection) {
    LoopbackService service;
    service.script("/s", {answer(500, "first"), answer(201, "second")});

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

// A responder answers by what arrived, ahead of the scripts; the requests are still recorded.
TEST(LoopbackService, AResponderAnswersEachRequestByItsBodyUntilItIsRemoved) {
    LoopbackService service;
    service.script("/s", {answer(500, "scripted")});
    service.respondWith([](const RecordedRequest& request) {
        return answer(request.body == "fail" ? 503 : 200, "echo:" + request.body);
    });

    RawConnection c(service.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("POST /s HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"
               "POST /s HTTP/1.1\r\nContent-Length: 4\r\n\r\nfail"));
    std::string answers = c.readUntil("echo:fail", 1);
    EXPECT_THAT(answers, testing::HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(answers, testing::HasSubstr("echo:ab"));
    EXPECT_THAT(answers, testing::HasSubstr("HTTP/1.1 503"));

    service.respondWith(nullptr);
    ASSERT_TRUE(c.send("POST /s HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_THAT(c.readUntil("scripted", 1), testing::HasSubstr("HTTP/1.1 500"));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "ab");
    EXPECT_EQ(requests[1].body, "fail");
}

TEST(LoopbackService, StopEndsStalledConnectionsAndStartKeepsThePort) {
    auto service = std::make_unique<LoopbackService>();
    service->script("/stall", {action(Reply::Action::stallBeforeReply)});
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

// A chunk size the service cannot take (more digits than fit, one that would wrap the size of
// the body read so far around, one past the body's cap, or no size at all) is refused at once:
// a 400 answer and the connection closed, without waiting for bytes that never come, without
// making room for them, and without recording a request. The next connection is served as
// before.
struct ChunkSizeCase {
    const char* name;
    std::string chunks;  // the body as sent, after the head
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const ChunkSizeCase& row, std::ostream* out) {
    *out << row.name;
}

class LoopbackServiceChunkSize : public testing::TestWithParam<ChunkSizeCase> {};

TEST_P(LoopbackServiceChunkSize, IsRefusedAtOnceAndTheServiceGoesOn) {
    LoopbackService service;
    RawConnection c(service.port());
    ASSERT_TRUE(c.connected());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       GetParam().chunks));

    const std::string answer = c.readUntilClosed();
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_TRUE(c.peerClosed()) << "the connection stayed open";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the refusal waited for bytes";
    EXPECT_TRUE(service.requests().empty())
        << "recorded a request with a body of " << service.requests().front().body.size();

    RawConnection next(service.port());
    ASSERT_TRUE(next.send("POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_THAT(next.readUntil("{}", 1), testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(service.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackServiceChunkSize,
    testing::Values(
        ChunkSizeCase{"more digits than fit", "FFFFFFFFFFFFFFFFFF\r\n"},
        ChunkSizeCase{"many more digits than fit", std::string(4096, 'F') + "\r\n"},
        ChunkSizeCase{"the largest that fits", "FFFFFFFFFFFFFFFF\r\n"},
        // 5 + (2^64 - 5) is 0 in 64 bits: a sum would pass the cap and wait for 2^64 bytes.
        ChunkSizeCase{"wrapping around to nothing", "5\r\nhello\r\nFFFFFFFFFFFFFFFB\r\n"},
        // 2 + (2^64 - 1) is 1: a sum would pass the cap and take the rest as the chunk.
        ChunkSizeCase{"wrapping around to one", "2\r\nab\r\nFFFFFFFFFFFFFFFF\r\nZ0\r\n\r\n"},
        ChunkSizeCase{"one byte past the cap", "800001\r\n"},
        ChunkSizeCase{"past the cap with what came before", "8\r\nabcdefgh\r\n7FFFF9\r\n"},
        ChunkSizeCase{"garbage after the size", "5x\r\nhello\r\n0\r\n\r\n"},
        ChunkSizeCase{"no size", "\r\nhello\r\n0\r\n\r\n"},
        ChunkSizeCase{"a negative size", "-1\r\nx\r\n0\r\n\r\n"}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
