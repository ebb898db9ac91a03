/*
 * Checks createLink from both ends: the JSON a call sends to /api/links, and how the service's
 * answer comes back through a future or a completion callback. The fixture configures an SDK
 * before each test, and run() turns the future into a URL and error pair so that table rows can
 * compare both. The last test builds its own SDK, because it needs one on which configure() was
 * never called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "SdkFixture.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

class CreateLink : public SdkFixture {
  protected:
    void SetUp() override {
        sdk = makeSdk();
        sdk->configure("key");
    }

    // The short URL, or the error the future carried.
    std::pair<std::string, std::error_code> run(std::string path, std::optional<StringMap> data,
                                                std::optional<std::string> campaign) {
        auto future = sdk->createLink(std::move(path), std::move(data), std::move(campaign));
        // The wait is bounded so that a lost completion fails the test instead of hanging it. The
        // pair returned then holds no error, which a row could take for success, hence the
        // recorded failure.
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "createLink never completed";
            return {};
        }
        try {
            return {future.get(), {}};
        } catch (const std::system_error& e) {
            return {"", e.code()};
        }
    }

    std::shared_ptr<Sdk> sdk;
};

struct BodyCase {
    const char* name;
    std::string path;
    std::optional<StringMap> data;
    std::optional<std::string> campaign;
    const char* expected;
};

// An absent option and an empty one are different requests: std::nullopt leaves the member out,
// while StringMap{} is sent as {} and an empty campaign as "".
TEST_F(CreateLink, SendsExactlyTheGivenMembers) {
    service.script("/api/links", {answer(200, R"({"shortUrl":"https://n.example/c/x"})")});
    const std::vector<BodyCase> cases = {
        {"path only", "/p", std::nullopt, std::nullopt, R"({"deeplinkPath":"/p"})"},
        {"empty data", "/p", StringMap{}, std::nullopt,
         R"({"deeplinkPath":"/p","deeplinkData":{}})"},
        {"empty campaign", "/p", std::nullopt, "", R"({"deeplinkPath":"/p","campaign":""})"},
        {"empty path", "", std::nullopt, std::nullopt, R"({"deeplinkPath":""})"},
        {"everything", "/p", StringMap{{"k", "v"}}, "spring",
         R"({"deeplinkPath":"/p","deeplinkData":{"k":"v"},"campaign":"spring"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        auto [url, error] = run(c.path, c.data, c.campaign);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(url, "https://n.example/c/x");
        ASSERT_EQ(service.requests("/api/links").size(), 1u);
        // Both sides are compared as parsed values, so member order doesn't matter, but an extra
        // member such as a null campaign would fail the row.
        EXPECT_EQ(bodyOf(service.requests("/api/links")[0]), boost::json::parse(c.expected));
    }
}

struct AnswerCase {
    const char* name;
    Reply reply;
    std::string url;
    std::error_code error;  // empty: success; a category-only check for JSON errors below
    bool jsonError = false;
};

// An empty shortUrl is still a string and passes, while the number 5 gives invalidResponse. The
// 204 row has a success status but nothing to parse, so it ends in a JSON error. The 500 row
// carries a readable shortUrl and still reports serverError: the status outweighs the body.
TEST_F(CreateLink, ReadsTheAnswerOrReportsWhyNot) {
    using E = NimbrelSDK::CreateLinkError;
    const std::vector<AnswerCase> cases = {
        {"string",
         answer(200, R"({"shortUrl":"https://n.example/c/Q","other":1})"),
         "https://n.example/c/Q",
         {}},
        {"empty string", answer(200, R"({"shortUrl":""})"), "", {}},
        {"number", answer(200, R"({"shortUrl":5})"), "", E::invalidResponse},
        {"missing", answer(200, R"({"short":"x"})"), "", E::invalidResponse},
        {"array", answer(200, R"(["https://n.example/c/Q"])"), "", E::invalidResponse},
        {"not json", answer(200, "<html>ok</html>"), "", {}, true},
        {"empty body", answer(204, ""), "", {}, true},
        {"server error", answer(500, R"({"shortUrl":"x"})"), "", NetworkError::serverError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("/api/links", {c.reply});
        auto [url, error] = run("/p", std::nullopt, std::nullopt);
        EXPECT_EQ(url, c.url);
        // The parser's exact code isn't pinned: the row needs some error whose category is neither
        // of the library's two.
        if (c.jsonError) {
            EXPECT_TRUE(error);
            EXPECT_NE(error.category(), createLinkErrorCategory()) << "a JSON error was relabelled";
            EXPECT_NE(error.category(), networkErrorCategory());
        } else {
            EXPECT_EQ(error, c.error) << error.message();
        }
    }
}

TEST_F(CreateLink, ErrorsDescribeThemselvesInKorean) {
    using E = NimbrelSDK::CreateLinkError;
    EXPECT_EQ(std::error_code(E::notConfigured).message(), "SDK가 초기화되지 않았습니다");
    EXPECT_EQ(std::error_code(E::invalidResponse).message(), "서버 응답 파싱 실패");
    // Both are failures to std::error_code (a value of 0 would read as success).
    EXPECT_TRUE(std::error_code(E::notConfigured));
    EXPECT_TRUE(std::error_code(E::invalidResponse));
    EXPECT_NE(std::error_code(E::notConfigured), std::error_code(E::invalidResponse));
}

TEST_F(CreateLink, CompletionFormCallsBackOnTheMainThread) {
    service.script("/api/links", {answer(200, R"({"shortUrl":"https://n.example/c/M"})")});
    std::optional<std::pair<std::string, std::error_code>> got;
    std::thread::id thread;
    sdk->createLink("/p", std::nullopt, std::nullopt, [&](std::string url, std::error_code e) {
        thread = std::this_thread::get_id();
        got.emplace(std::move(url), e);
    });
    // The callback is due on this thread while pump runs the loop, so it writes the locals without
    // a lock. The assertion stops the test before an empty got is dereferenced.
    ASSERT_TRUE(pump([&] { return got.has_value(); }));
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(got->first, "https://n.example/c/M");
    EXPECT_FALSE(got->second);
}

TEST(CreateLinkUnconfigured, FailsWithNotConfiguredAndSendsNothing) {
    LoopbackService service;
    RunLoop loop;
    TempDir dir;
    SdkOptions options = testSdkOptions(loop, dir.file("s.sqlite"), service.url());
    LineCapture lines;
    options.host.logHandler = lines.handler();
    auto sdk = Sdk::create(options);
    auto future = sdk->createLink("/p", std::nullopt, std::nullopt);
    // Nothing runs the loop here, so the future must become ready without a main-thread step.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    try {
        future.get();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), NimbrelSDK::CreateLinkError::notConfigured);
    }
    // The error travels in the future alone, with no log line, unlike track() before configure(),
    // which writes one.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{});
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace nimbrel::test
