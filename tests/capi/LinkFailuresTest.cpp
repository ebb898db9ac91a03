// Real failures of a link creation, as each interface hands them over: the C++ future and
// completion (a LinkError) and the C completion (a nimbrel_error). The C completion is the one
// nimbrel_create_link() wraps the host's function in, driven by an instance of the library that
// gives up after one attempt, so that a time-out costs a fraction of a second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capi/Conversions.hpp"
#include "nimbrel/RunLoop.hpp"
#include "nimbrel/nimbrel.h"
#include "sdk/Sdk.hpp"
#include "support/LoopbackService.hpp"
#include "support/SdkSupport.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

// A plain-HTTP server that answers every connection at once, before reading anything, as a
// web server answers a request it cannot parse: a TLS client that connects to it reads an HTTP
// answer where the server's handshake should be.
class PlainAnswerPort {
  public:
    PlainAnswerPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{listener_, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) {
                    continue;
                }
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) {
                    continue;
                }
                static constexpr char kAnswer[] =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::send(connection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    ~PlainAnswerPort() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    PlainAnswerPort(const PlainAnswerPort&) = delete;
    PlainAnswerPort& operator=(const PlainAnswerPort&) = delete;

    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Where the service is, for one case.
enum class Where { loopback, gone, tlsToPlainPort };

struct FailureCase {
    const char* name;
    Where where;
    Reply reply;            // what "/api/links" answers on the loopback service
    std::string domain;     // the error's category
    int value;              // its value there (libcurl's code for "curl")
    long httpStatus;        // beside a serverError
    int cCode;              // NIMBREL_ERROR_*
    int cDomainValue;       // the C error's number
    std::string message;    // the message, before any detail
    std::string detailHas;  // a piece of the detail; empty: no detail at all
};

void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

// What the C completion received, copied out of the call.
struct CSeen {
    bool called = false;
    bool gotURL = false;
    int code = 0;
    std::string domain;
    int domainValue = 0;
    std::string message;
    std::string detail;
};

void recordC(void* userData, const char* url, std::size_t, const nimbrel_error* error) {
    auto* seen = static_cast<CSeen*>(userData);
    seen->called = true;
    seen->gotURL = url != nullptr;
    if (error != nullptr) {
        seen->code = error->code;
        seen->domain.assign(error->domain, error->domain_length);
        seen->domainValue = error->domain_value;
        seen->message.assign(error->message, error->message_length);
        seen->detail.assign(error->detail, error->detail_length);
    }
}

class LinkFailures : public testing::TestWithParam<FailureCase> {
  protected:
    std::string serviceURL(const FailureCase& c) {
        switch (c.where) {
            case Where::gone:
                gone.stop();
                return gone.url();
            case Where::tlsToPlainPort:
                plain.emplace();
                return "https://127.0.0.1:" + std::to_string(plain->port());
            case Where::loopback:
                break;
        }
        service.script("/api/links", {c.reply});
        return service.url();
    }

    // The message as shown: the message, then the detail in parentheses when there is one.
    static std::string shown(const FailureCase& c, const std::string& detail) {
        return detail.empty() ? c.message : c.message + " (" + detail + ")";
    }

    void expectDetail(const FailureCase& c, const std::string& detail) {
        if (c.detailHas.empty()) {
            EXPECT_EQ(detail, "");
        } else {
            EXPECT_NE(detail.find(c.detailHas), std::string::npos) << detail;
            EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
        }
    }

    void expectLinkError(const FailureCase& c, const LinkError& error) {
        EXPECT_EQ(error.code().category().name(), c.domain);
        EXPECT_EQ(error.code().value(), c.value);
        EXPECT_EQ(error.code().message(), c.message);
        EXPECT_EQ(error.httpStatus(), c.httpStatus);
        expectDetail(c, error.detail());
        EXPECT_EQ(std::string(error.what()), shown(c, error.detail()));
    }

    LoopbackService service;
    LoopbackService gone;
    std::optional<PlainAnswerPort> plain;
    RunLoop loop;
    TempDir dir;
};

TEST_P(LinkFailures, ReachEachInterfaceWithTheirExactValueAndDetail) {
    const FailureCase& c = GetParam();
    SdkOptions options = testSdkOptions(loop, dir.file("s.sqlite"), serviceURL(c));
    options.retry.waits.clear();  // one attempt: the last attempt's error is what arrives
    options.retry.idleTimeout = 300ms;
    auto sdk = Sdk::create(options);
    sdk->configure("key");

    {
        SCOPED_TRACE("the C++ future");
        auto future = sdk->createLink("/p", std::nullopt, std::nullopt);
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        try {
            future.get();
            ADD_FAILURE() << "no error";
        } catch (const LinkError& error) {
            expectLinkError(c, error);
        }
    }
    {
        SCOPED_TRACE("the C++ completion");
        std::optional<LinkError> got;
        std::string url = "unset";
        sdk->createLink("/p", std::nullopt, std::nullopt,
                        [&](std::string shortUrl, const LinkError& error) {
                            url = std::move(shortUrl);
                            got = error;
                        });
        ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }, 20s));
        EXPECT_EQ(url, "");
        expectLinkError(c, *got);
    }
    {
        SCOPED_TRACE("the C completion");
        CSeen seen;
        sdk->createLink("/p", std::nullopt, std::nullopt,
                        capi::createLinkCompletion(recordC, &seen));
        ASSERT_TRUE(loop.runUntil([&] { return seen.called; }, 20s));
        EXPECT_FALSE(seen.gotURL);
        EXPECT_EQ(seen.code, c.cCode);
        EXPECT_EQ(seen.domain, c.domain);
        EXPECT_EQ(seen.domainValue, c.cDomainValue);
        expectDetail(c, seen.detail);
        EXPECT_EQ(seen.message, shown(c, seen.detail));
    }
}

Reply stalled() {
    return action(Reply::Action::stallBeforeReply);
}

const std::string kCurlCouldntConnect = curl_easy_strerror(CURLE_COULDNT_CONNECT);
const std::string kCurlTimedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
const std::string kCurlTls = curl_easy_strerror(CURLE_SSL_CONNECT_ERROR);

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFailures,
    testing::Values(FailureCase{"refused connection",
                                Where::gone,
                                {},
                                "curl",
                                CURLE_COULDNT_CONNECT,
                                0,
                                NIMBREL_ERROR_CONNECT,
                                CURLE_COULDNT_CONNECT,
                                kCurlCouldntConnect,
                                "127.0.0.1"},
                    FailureCase{"idle limit", Where::loopback, stalled(), "curl",
                                CURLE_OPERATION_TIMEDOUT, 0, NIMBREL_ERROR_TIMED_OUT,
                                CURLE_OPERATION_TIMEDOUT, kCurlTimedOut,
                                "nothing sent or received for 300 ms"},
                    FailureCase{"answer over the cap", Where::loopback,
                                answer(200, std::string(4 * 1024 * 1024 + 1, 'x')),
                                "nimbrel.response", 1, 0, NIMBREL_ERROR_TOO_LARGE, 1,
                                "응답이 너무 큽니다 (4 MiB 초과)", ""},
                    FailureCase{"TLS to a plain port",
                                Where::tlsToPlainPort,
                                {},
                                "curl",
                                CURLE_SSL_CONNECT_ERROR,
                                0,
                                NIMBREL_ERROR_TLS,
                                CURLE_SSL_CONNECT_ERROR,
                                kCurlTls,
                                "SSL"},
                    FailureCase{"401", Where::loopback, answer(401), "nimbrel.network", 2, 401,
                                NIMBREL_ERROR_SERVER, 401, "서버 오류", ""},
                    FailureCase{"500", Where::loopback, answer(500), "nimbrel.network", 2, 500,
                                NIMBREL_ERROR_SERVER, 500, "서버 오류", ""}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
