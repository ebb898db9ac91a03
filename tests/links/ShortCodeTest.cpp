/*
 * Checks DeepLinkHandler::parseShortCode, which takes a link as text and gives the code in its
 * path, or nothing. Two tables feed one test body: the first holds links with and without a code,
 * the second text that is refused because it is malformed. A separate test gives it links of a
 * megabyte and expects the same rules to hold.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "links/DeepLinkHandler.hpp"
#include "support/TestSupport.hpp"

using namespace std::string_literals;

namespace nimbrel {
namespace {

struct ShortCodeCase {
    const char* name;
    // Some rows hold a raw NUL. As a C string, the one with A, NUL and B would end after A and
    // turn into a link with the code A.
    std::string url;
    std::optional<std::string> code;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const ShortCodeCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseShortCode : public testing::TestWithParam<ShortCodeCase> {};

TEST_P(ParseShortCode, TakesTheSegmentAfterAnExactC) {
    const auto& c = GetParam();
    EXPECT_EQ(DeepLinkHandler::parseShortCode(c.url), c.code) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Links, ParseShortCode,
    testing::Values(
        ShortCodeCase{"web link", "https://example.com/c/AbC123", "AbC123"},
        ShortCodeCase{"more segments after", "https://example.com/c/AbC123/more", "AbC123"},
        ShortCodeCase{"query and fragment after", "https://example.com/c/Code?fp=1#frag", "Code"},
        ShortCodeCase{"trailing slash", "https://example.com/c/AbC123/", "AbC123"},
        ShortCodeCase{"repeated slashes", "https://example.com//c//AbC123", "AbC123"},
        ShortCodeCase{"custom scheme empty host", "myapp:///c/AbC123", "AbC123"},
        ShortCodeCase{"custom scheme with host", "myapp://open/c/AbC123", "AbC123"},
        ShortCodeCase{"path only", "/c/AbC123", "AbC123"},
        ShortCodeCase{"escapes decoded", "https://example.com/c/Ab%20C%2F1%ED%95%9C", "Ab C/1한"},
        ShortCodeCase{"plus kept", "https://example.com/c/A+B", "A+B"},
        ShortCodeCase{"escaped NUL", "https://example.com/c/%00", "\0"s},
        // No code: the host is not the path, and "c" is compared exactly.
        ShortCodeCase{"c as the host", "myapp://c/AbC123", std::nullopt},
        ShortCodeCase{"no code after c", "https://example.com/c", std::nullopt},
        ShortCodeCase{"empty code after c", "https://example.com/c/", std::nullopt},
        ShortCodeCase{"no path", "https://example.com", std::nullopt},
        ShortCodeCase{"root only", "https://example.com/", std::nullopt},
        ShortCodeCase{"capital C", "https://example.com/C/AbC123", std::nullopt},
        ShortCodeCase{"another segment", "https://example.com/x/AbC123", std::nullopt},
        ShortCodeCase{"cc", "https://example.com/cc/AbC123", std::nullopt},
        ShortCodeCase{"c not first", "https://example.com/x/c/AbC123", std::nullopt},
        ShortCodeCase{"escaped c", "https://example.com/%63/AbC123", "AbC123"},
        ShortCodeCase{"relative path", "c/AbC123", std::nullopt},
        ShortCodeCase{"c inside the query", "https://example.com/?/c/AbC123", std::nullopt}),
    nimbrel::test::RowName{});

// A malformed link gives no code at all, not the part before the fault: Ab%2 doesn't yield Ab. A
// raw NUL is refused although the escaped %00 in the table above is a code. %FF is a complete
// escape, but the byte it gives is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ParseShortCode,
    testing::Values(ShortCodeCase{"empty", "", std::nullopt},
                    ShortCodeCase{"not a url", "not a url", std::nullopt},
                    ShortCodeCase{"raw space", "https://example.com/c/A B", std::nullopt},
                    ShortCodeCase{"raw NUL", "https://example.com/c/A\0B"s, std::nullopt},
                    ShortCodeCase{"NUL before the path", "\0/c/AbC"s, std::nullopt},
                    ShortCodeCase{"invalid UTF-8", "https://example.com/c/\xFF\xFE", std::nullopt},
                    ShortCodeCase{"escaped invalid UTF-8", "https://example.com/c/%FF",
                                  std::nullopt},
                    ShortCodeCase{"bad escape", "https://example.com/c/%zz", std::nullopt},
                    ShortCodeCase{"cut escape", "https://example.com/c/%", std::nullopt},
                    ShortCodeCase{"half an escape", "https://example.com/c/Ab%2", std::nullopt},
                    ShortCodeCase{"broken IPv6 host", "https://[::1/c/AbC", std::nullopt}),
    nimbrel::test::RowName{});

TEST(ParseShortCode, MegabyteLinksEndWithAnAnswer) {
    // 1 << 20 is 1,048,576 characters; a parser that recursed once for each character or segment
    // would be likely to exhaust the stack.
    const std::string longCode(1 << 20, 'x');
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/c/" + longCode), longCode);
    // Here the long run is itself the first segment, and it isn't c.
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/" + longCode), std::nullopt);
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/c/" + std::string(1 << 20, '%')),
              std::nullopt);
    // "//" opens an empty authority; the remaining slashes are skipped as empty segments.
    EXPECT_EQ(DeepLinkHandler::parseShortCode(std::string(1 << 20, '/') + "c/X"), "X");
}

}  // namespace
}  // namespace nimbrel
