#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"
#include "support/LineCapture.hpp"
#include "support/LoopbackService.hpp"

namespace nimbrel::test {

// One loopback service per suite, a fresh client with short retry waits per test.
class LinkServiceFixture : public testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new LoopbackService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        service_->resetScripts();
        service_->clearRequests();
        RetryPolicy policy;
        policy.waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                        std::chrono::milliseconds(40)};
        policy.attemptTimeout = std::chrono::milliseconds(5'000);
        policy.connectTimeout = std::chrono::milliseconds(2'000);
        policy.idleTimeout = std::chrono::milliseconds(2'000);
        client_ = NetworkClient::create(service_->url(), "links-test-key", policy);
    }

    static LoopbackService& service() { return *service_; }
    const std::shared_ptr<NetworkClient>& client() const { return client_; }

    // Runs a task on the background pool and waits for it with a deadline. Nothing (and a
    // failure) if it did not finish in time.
    template <typename T>
    static std::optional<T> finish(Task<T> task,
                                   std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::future<T> done =
            boost::asio::co_spawn(backgroundExecutor(), std::move(task), boost::asio::use_future);
        if (done.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish within " << deadline.count() << " s";
            return std::nullopt;
        }
        return done.get();
    }

    // The body of the only request that reached `path`, as JSON.
    static boost::json::object onlyBody(std::string_view path) {
        auto requests = service_->requests(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        if (requests.empty()) {
            return {};
        }
        boost::json::error_code error;
        auto value = boost::json::parse(requests.front().body, error);
        EXPECT_FALSE(error) << requests.front().body;
        EXPECT_TRUE(value.is_object()) << requests.front().body;
        return value.is_object() ? value.as_object() : boost::json::object{};
    }

  private:
    static inline LoopbackService* service_ = nullptr;
    std::shared_ptr<NetworkClient> client_;
};

// A scripted answer with the given status and body.
inline Reply answer(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// A request that is read and then left without a reply: the connection is closed.
inline Reply droppedConnection() {
    Reply reply;
    reply.action = Reply::Action::closeConnection;
    return reply;
}

// The lines the library wrote while `body` ran (which waits for the tasks it starts).
template <typename Body>
std::vector<std::string> linesWritten(Body&& body) {
    LineCapture capture;
    body();
    return capture.lines();
}

}  // namespace nimbrel::test
