// What a failed post says: the callers log error.message() as it is.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "net/NetworkErrors.hpp"
#include "support/LoopbackService.hpp"
#include "support/LoopbackSuite.hpp"

namespace nimbrel {
namespace {

using test::answer;
using test::postAndWait;

class NetworkErrors : public test::LoopbackSuite {};

TEST_F(NetworkErrors, TheServicesTextsStayExactly) {
    EXPECT_EQ(std::error_code(NetworkError::invalidURL).message(), "유효하지 않은 URL");
    EXPECT_EQ(std::error_code(NetworkError::serverError).message(), "서버 오류");
}

TEST_F(NetworkErrors, ATransportErrorCarriesLibcurlsDetailedText) {
    test::LoopbackService away;
    away.stop();
    RetryPolicy once = test::quickRetries();
    once.waits.clear();

    HttpResult refused = postAndWait(NetworkClient::create(away.url(), "k", once), "/v1/open");

    EXPECT_EQ(transportCode(refused.error), CURLE_COULDNT_CONNECT);
    const std::string text = refused.error.message();
    EXPECT_EQ(text.rfind(curl_easy_strerror(CURLE_COULDNT_CONNECT), 0), 0u) << text;
    EXPECT_NE(text.find("port " + std::to_string(away.port())), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(NetworkErrors, AnAnswerOverTheCapFailsWithItsOwnError) {
    RetryPolicy once = test::quickRetries();
    once.waits.clear();
    service().script("/big", {answer(200, std::string(4 * 1024 * 1024 + 1, 'x'))});
    service().script("/at-cap", {answer(200, std::string(4 * 1024 * 1024, 'x'))});

    HttpResult big = postAndWait(client("k", once), "/big");
    HttpResult atCap = postAndWait(client("k", once), "/at-cap");

    EXPECT_EQ(big.error, ResponseError::tooLarge);
    EXPECT_EQ(big.error.message(), "응답이 너무 큽니다 (4 MiB 초과)");
    EXPECT_TRUE(big.body.empty());
    ASSERT_TRUE(atCap) << atCap.error.message();
    EXPECT_EQ(atCap.body.size(), 4u * 1024 * 1024);
}

TEST(TransportErrorCodes, CompareByLibcurlsCodeWhateverTheirDetail) {
    std::error_code a = transportError(CURLE_OPERATION_TIMEDOUT, "first\n");
    std::error_code b = transportError(CURLE_OPERATION_TIMEDOUT, "second");
    std::error_code plain = transportError(CURLE_OPERATION_TIMEDOUT);

    EXPECT_EQ(a, transportCondition(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(b, transportCondition(CURLE_OPERATION_TIMEDOUT));
    EXPECT_NE(a, transportCondition(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(transportCode(a), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(transportCode(std::error_code(NetworkError::serverError)), -1);
    const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(a.message(), timedOut + " (first)");
    EXPECT_EQ(b.message(), timedOut + " (second)");
    EXPECT_EQ(plain.message(), timedOut);
    // The details are kept for the latest failures only; an old code still reads sensibly.
    for (int i = 0; i < 5000; ++i) {
        transportError(CURLE_RECV_ERROR, "later");
    }
    EXPECT_EQ(a.message(), timedOut);
}

}  // namespace
}  // namespace nimbrel
