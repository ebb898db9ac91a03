#pragma once

// What the client's tests share: scripted replies, a short schedule, a post that is awaited
// with a deadline, and one loopback service per test suite.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"
#include "support/LoopbackService.hpp"

namespace nimbrel::test {

inline Reply status(int code, std::string body = "{}") {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

inline Reply action(Reply::Action a, std::string body = "{}") {
    Reply r;
    r.action = a;
    r.body = std::move(body);
    return r;
}

inline RetryPolicy shortPolicy() {
    using namespace std::chrono_literals;
    RetryPolicy p;
    p.waits = {10ms, 20ms, 40ms};
    p.attemptTimeout = 10s;
    p.idleTimeout = 5s;
    p.connectTimeout = 5s;
    return p;
}

inline std::future<HttpResult> startPost(const std::shared_ptr<NetworkClient>& client,
                                         std::string path, boost::json::object body = {}) {
    return boost::asio::co_spawn(backgroundExecutor(),
                                 client->post(std::move(path), std::move(body)),
                                 boost::asio::use_future);
}

inline HttpResult postAndWait(const std::shared_ptr<NetworkClient>& client, std::string path,
                              boost::json::object body = {},
                              std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto future = startPost(client, std::move(path), std::move(body));
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "post did not complete within " << deadline.count() << " s";
        return {};
    }
    return future.get();
}

// Thread ids of this process, less the loopback service's own.
inline std::set<std::string> clientSideThreadIds() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A thread that ends while it is listed has no readable name: it is gone, not ours.
        if (!name.empty() && name.rfind("loopback", 0) != 0) {
            ids.insert(task.path().filename().string());
        }
    }
    return ids;
}

// One loopback service for each suite; every test starts from fresh scripts.
class ClientFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new LoopbackService(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server().resetScripts();
        server().clearRequests();
    }

    static LoopbackService& server() { return *server_; }
    static std::shared_ptr<NetworkClient> client(std::string key = "key-123",
                                                 RetryPolicy policy = shortPolicy()) {
        return NetworkClient::create(server().url(), std::move(key), std::move(policy));
    }

  private:
    static inline LoopbackService* server_ = nullptr;
};

}  // namespace nimbrel::test
