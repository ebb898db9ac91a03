#pragma once
// A running emulator on 127.0.0.1 with a free port, a database file of its own and a clock the
// test moves, plus a real HTTP client pointed at it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "emulator/Emulator.hpp"
#include "nimbrel/version.h"
#include "support/TestSupport.hpp"

namespace nimbrel::emulator::test {

namespace json = boost::json;

// How many events named `name` the emulator has received.
inline std::size_t eventsNamed(const Emulator& service, const std::string& name) {
    const json::value snapshot = service.snapshot();  // kept: the loop reads into it
    std::size_t n = 0;
    for (const auto& e : snapshot.at("events").as_array()) {
        n += e.at("name").as_string() == name;
    }
    return n;
}
using nimbrel::test::TempDir;

/// What the emulator answered a request: its status and its body, as text and as JSON (null
/// when the body is no JSON).
struct Response {
    int status = 0;
    json::value body;
    std::string text;
};

class EmulatorTest : public ::testing::Test {
  protected:
    static constexpr const char* kKey = "key-a";
    static constexpr const char* kOtherKey = "key-b";

    void SetUp() override { startEmulator(); }

    void startEmulator(int port = 0) {
        EmulatorOptions options;
        options.port = port;
        options.databasePath = (dir_.path() / "emulator.sqlite").string();
        options.apiKeys = {kKey, kOtherKey};
        options.matchWindow = window_;
        options.clock = [t = now_] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(t->load()));
        };
        emulator_ = std::make_unique<Emulator>(options);
        ASSERT_TRUE(emulator_->start());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", emulator_->port());
        client_->set_connection_timeout(std::chrono::seconds(5));
        client_->set_read_timeout(std::chrono::seconds(5));
    }

    void advance(std::chrono::seconds by) { *now_ += by.count(); }

    Response post(const std::string& path, const std::string& body, const char* key = kKey,
                  const char* contentType = "application/json") {
        httplib::Headers headers{{"User-Agent", "NimbrelSDK/1.0.6 iOS"}};
        if (key) {
            headers.emplace("X-API-Key", key);
        }
        auto res = client_->Post(path.c_str(), headers, body, contentType);
        return toResponse(res);
    }
    Response post(const std::string& path, const json::value& body, const char* key = kKey) {
        return post(path, json::serialize(body), key);
    }
    Response get(const std::string& target, const httplib::Headers& headers = {}) {
        return toResponse(client_->Get(target.c_str(), headers));
    }

    /// The "device_info" the library sends, with the two members matching looks at.
    static json::object deviceInfo(const std::string& language = "ko_KR",
                                   const std::string& model = "iPhone15,2") {
        return {{"os", "iOS"},          {"os_version", "17.2"},  {"device_model", model},
                {"screen_width", 1179}, {"screen_height", 2556}, {"language", language},
                {"country", "KR"}};
    }
    Response open(const json::object& info, const std::optional<std::string>& fp = std::nullopt,
                  bool firstLaunch = true, const char* key = kKey) {
        json::object body{{"device_info", info}, {"is_first_launch", firstLaunch}};
        if (fp) {
            body["fp"] = *fp;
        }
        return post("/v1/open", body, key);
    }

    json::object state() { return emulator_->snapshot().as_object(); }

    /// The response an HTTP client got; a failure, and an empty response, when it got none.
    static Response toResponse(const httplib::Result& res) {
        Response r;
        if (!res) {
            ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
            return r;
        }
        r.status = res->status;
        r.text = res->body;
        boost::system::error_code ec;
        auto v = json::parse(res->body, ec);
        if (!ec) {
            r.body = std::move(v);
        }
        return r;
    }

    TempDir dir_;
    std::shared_ptr<std::atomic<long>> now_ = std::make_shared<std::atomic<long>>(1'700'000'000);
    std::chrono::seconds window_{7200};
    std::unique_ptr<Emulator> emulator_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace nimbrel::emulator::test
