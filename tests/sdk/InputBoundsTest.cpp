// What a host hands in is bounded: a key that could never be sent, a short code or fp no link
// of the service carries. Each is refused with one line; a value at the bound is taken.

#include <gtest/gtest.h>

#include "SdkFixture.hpp"

namespace nimbrel::test {
namespace {

class InputBounds : public SdkFixture {};

TEST_F(InputBounds, AKeyOver8KiBIsRefusedWithOneLineAndOneAtTheBoundConfigures) {
    auto sdk = makeSdk();
    lines.clear();
    sdk->configure(std::string(8 * 1024 + 1, 'k'));
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 "[Nimbrel] ERROR: API 키가 8 KiB를 넘어 초기화하지 않았습니다"});
    EXPECT_FALSE(sdk->isConfigured());
    lines.clear();
    // track() shows the refusal from outside: it reports the SDK as not configured and sends
    // nothing.
    sdk->track("after", std::nullopt);
    EXPECT_EQ(lines.lines(),
              std::vector<std::string>{"[Nimbrel] ERROR: SDK가 초기화되지 않았습니다"});
    EXPECT_TRUE(service.requests().empty());

    // Not configured, so a key that fits still can be.
    const std::string key(8 * 1024, 'k');
    sdk->configure(key);
    ASSERT_TRUE(sdk->isConfigured());
    // The launch's answer has been handled once this line appears, so its request is there for
    // front() to read.
    ASSERT_TRUE(lines.waitForStart(kNoMatchStart)) << joined(lines.lines());
    ASSERT_FALSE(service.requests().empty());
    EXPECT_EQ(service.requests().front().header("X-API-Key"), key);
}

// universal picks the entry point, handleUniversalLink or handleURL; line is both the expected log
// text and the switch between a refused and a taken link.
struct LinkCase {
    const char* name;
    std::string url;
    bool universal;
    std::string line;  // empty: the link is taken
};

void PrintTo(const LinkCase& row, std::ostream* out) {
    *out << row.name;
}

const std::string kLongCode =
    "[Nimbrel] ERROR: 단축 코드가 4 KiB를 넘어 링크를 처리하지 않았습니다";
const std::string kLongFp = "[Nimbrel] ERROR: fp가 4 KiB를 넘어 링크를 처리하지 않았습니다";
// Exactly 4096 bytes, the largest value taken; rows put one more character in front to reach 4097.
const std::string k4KiB(4 * 1024, 'a');

class LinkBounds : public SdkFixture, public testing::WithParamInterface<LinkCase> {};

TEST_P(LinkBounds, AValueOver4KiBIsRefusedWithOneLineAndNothingKept) {
    auto sdk = makeSdk();
    sdk->configure("key");
    ASSERT_TRUE(lines.waitForStart(kNoMatchStart)) << joined(lines.lines());
    // Cleared only after the launch has logged its outcome, or that line could land in the exact
    // comparison below.
    lines.clear();
    service.clearRequests();

    const LinkCase& c = GetParam();
    bool started =
        c.universal ? sdk->handleUniversalLink({std::string(NSUserActivityTypeBrowsingWeb), c.url})
                    : sdk->handleURL(c.url);
    if (c.line.empty()) {
        EXPECT_TRUE(started);
        EXPECT_TRUE(service.waitForRequests(1, std::chrono::seconds(10), "/v1/resolve"));
        return;
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(sdk->storage()->loadFp()) << "no fp is kept";
    // A request could still go out in the background, so its absence is watched for 200 ms rather
    // than checked once.
    EXPECT_TRUE(noRequestWithin(std::chrono::milliseconds(200), "/v1/resolve"));
}

// The limit applies to the decoded fp: %41 is three characters in the URL but one byte, A, so with
// 4096 more it makes 4097 and is refused. The last row's code and fp are 4096 bytes each and pass,
// so each is measured alone, not as a sum of 8192.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkBounds,
    testing::Values(LinkCase{"a 1 MiB short code",
                             "myapp://open/c/" + std::string(1024 * 1024, 'A'), false, kLongCode},
                    LinkCase{"a short code one byte over", "https://l.example/c/a" + k4KiB, true,
                             kLongCode},
                    LinkCase{"a 1 MiB fp", "myapp://open/c/Ab3?fp=" + std::string(1024 * 1024, 'f'),
                             false, kLongFp},
                    LinkCase{"an fp one byte over, after decoding",
                             "https://l.example/c/Ab3?fp=%41" + k4KiB, true, kLongFp},
                    LinkCase{"a short code and an fp of 4 KiB each",
                             "myapp://open/c/" + k4KiB + "?fp=" + k4KiB, false, ""}),
    RowName{});

}  // namespace
}  // namespace nimbrel::test
