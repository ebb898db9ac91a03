#pragma once
// The network-level tests' scaffolding: one loopback service for each test suite, clients of it
// that retry quickly, and tasks and posts awaited with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "net/NetworkClient.hpp"
#include "net/Request.hpp"
#include "platform/Runtime.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

// Runs `task` on the background pool and waits for it with a deadline: nothing (and a
// failure) if it did not finish in time.
template <typename T>
std::optional<T> finish(Task<T> task, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::future<T> done =
        boost::asio::co_spawn(backgroundExecutor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish within " << deadline.count() << " s";
        return std::nullopt;
    }
    return done.get();
}

// A post under way on the background pool.
inline std::future<HttpResult> startPost(const std::shared_ptr<NetworkClient>& client,
                                         std::string path, boost::json::object body = {}) {
    return boost::asio::co_spawn(backgroundExecutor(),
                                 client->post(std::move(path), net::serializeBody(body)),
                                 boost::asio::use_future);
}

// A post's result; an empty one (and a failure) if it did not complete within `deadline`.
inline HttpResult postAndWait(const std::shared_ptr<NetworkClient>& client, std::string path,
                              boost::json::object body = {},
                              std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto result = finish(client->post(std::move(path), net::serializeBody(body)), deadline);
    return result ? std::move(*result) : HttpResult{};
}

// One loopback service for each suite; every test starts from fresh scripts and an empty
// record of requests.
class LoopbackSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new LoopbackService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        service().resetScripts();
        service().clearRequests();
    }

    static LoopbackService& service() { return *service_; }

    // A client of the suite's service.
    static std::shared_ptr<NetworkClient> client(std::string key = "key-123",
                                                 RetryPolicy policy = quickRetries()) {
        return NetworkClient::create(service().url(), std::move(key), std::move(policy));
    }

    // The body of the only request that reached `path`, as JSON.
    static boost::json::object onlyBody(std::string_view path) {
        auto requests = service().requests(path);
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
};

}  // namespace nimbrel::test
