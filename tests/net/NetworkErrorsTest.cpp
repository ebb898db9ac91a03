// What a failed post says: the callers log its description (the message, then libcurl's detail).

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "net/HttpResult.hpp"
#include "net/NetworkErrors.hpp"
#include "support/LoopbackService.hpp"
#include "support/LoopbackSuite.hpp"

namespace nimbrel {
namespace {

using test::answer;
using test::postAndWait;

// The fixture adds nothing itself: service() and client() come from LoopbackSuite. The last test
// needs neither, so it is a plain TEST under its own suite name, as gtest does not let TEST and
// TEST_F share one.
class NetworkErrors : public test::LoopbackSuite {};

TEST_F(NetworkErrors, TheServicesTextsStayExactly) {
    EXPECT_EQ(std::error_code(NetworkError::invalidURL).message(), "유효하지 않은 URL");
    EXPECT_EQ(std::error_code(NetworkError::serverError).message(), "서버 오류");
}

TEST_F(NetworkErrors, ATransportErrorCarriesLibcurlsDetailedText) {
    test::RefusingPort away;
    RetryPolicy once = test::quickRetries();
    // With the waits cleared, the policy holds no retry delays for a port that is expected to keep
    // refusing.
    once.waits.clear();

    HttpResult refused = postAndWait(NetworkClient::create(away.url(), "k", once), "/v1/open");

    // The value is libcurl's code exactly; the detail travels beside it.
    EXPECT_EQ(refused.error.value(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.error.message(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    // curl_easy_strerror gives one fixed text per code, so only the detail can name the port,
    // which is known at run time.
    EXPECT_NE(refused.detail.find("port " + std::to_string(away.port())), std::string::npos)
        << refused.detail;
    EXPECT_EQ(refused.description(), refused.error.message() + " (" + refused.detail + ")");
    EXPECT_EQ(refused.description().find('\n'), std::string::npos);
}

TEST_F(NetworkErrors, AnAnswerOverTheCapFailsWithItsOwnError) {
    RetryPolicy once = test::quickRetries();
    once.waits.clear();
    // The two bodies pin the cap from both sides: 4194305 bytes must fail, while exactly 4194304
    // must pass.
    service().script("/big", {answer(200, std::string(4 * 1024 * 1024 + 1, 'x'))});
    service().script("/at-cap", {answer(200, std::string(4 * 1024 * 1024, 'x'))});

    HttpResult big = postAndWait(client("k", once), "/big");
    HttpResult atCap = postAndWait(client("k", once), "/at-cap");

    EXPECT_EQ(big.error, ResponseError::tooLarge);
    EXPECT_EQ(big.error.message(), "응답이 너무 큽니다 (4 MiB 초과)");
    // No truncated part of the oversize body may reach the caller.
    EXPECT_TRUE(big.body.empty());
    ASSERT_TRUE(atCap) << atCap.error.message();
    EXPECT_EQ(atCap.body.size(), 4u * 1024 * 1024);
}

TEST(TransportErrorCodes, AreLibcurlsCodeAndTheDetailIsOneLineBeside) {
    HttpResult timedOut = transportFailure(CURLE_OPERATION_TIMEDOUT, "first\r\n");
    HttpResult plain = transportFailure(CURLE_OPERATION_TIMEDOUT);

    EXPECT_EQ(timedOut.error, transportError(CURLE_OPERATION_TIMEDOUT));
    // The detail is not part of the error's identity: one result has "first", the other has none,
    // yet their errors compare equal.
    EXPECT_EQ(timedOut.error, plain.error);
    EXPECT_EQ(timedOut.error.value(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(timedOut.error, transportError(CURLE_COULDNT_CONNECT));
    const std::string text = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(timedOut.error.message(), text);
    EXPECT_EQ(timedOut.detail, "first");
    EXPECT_EQ(timedOut.description(), text + " (first)");
    // Without a detail the description is the bare message, with no empty parentheses after it.
    EXPECT_EQ(plain.description(), text);
}

}  // namespace
}  // namespace nimbrel
