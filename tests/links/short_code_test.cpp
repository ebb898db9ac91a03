/*
 * Checks the short code that DeepLinkHandler::parseShortCode finds in a link, with rows that carry
 * only a url and the expected result. Both tables run through one comparison, in which
 * std::nullopt stands for no code. A separate test covers input of about a megabyte, where the
 * call must still return the right answer.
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
    // Has to be a std::string: some rows written with the s suffix contain NUL bytes, and a const
    // char* would lose what follows the first one.
    std::string url;
    std::optional<std::string> code;
};

class ParseShortCode : public testing::TestWithParam<ShortCodeCase> {};

TEST_P(ParseShortCode, TakesTheSegmentAfterAnExactC) {
    const auto& c = GetParam();
    // Rows have no name, so the streamed url tells which one failed.
    EXPECT_EQ(DeepLinkHandler::parseShortCode(c.url), c.code) << c.url;
}

// The first non-empty segment must decode to exactly c, and the next non-empty one is the code.
// For /c/Code?fp=1#frag that is Code, as query and fragment are no part of the path. A + stays a
// plus, unlike in form data. The %00 row expects a code of one byte, which differs from having
// none.
INSTANTIATE_TEST_SUITE_P(
    Links, ParseShortCode,
    testing::Values(ShortCodeCase{"https://example.com/c/AbC123", "AbC123"},
                    ShortCodeCase{"https://example.com/c/AbC123/more", "AbC123"},
                    ShortCodeCase{"https://example.com/c/Code?fp=1#frag", "Code"},
                    ShortCodeCase{"https://example.com/c/AbC123/", "AbC123"},
                    ShortCodeCase{"https://example.com//c//AbC123", "AbC123"},
                    ShortCodeCase{"myapp:///c/AbC123", "AbC123"},
                    ShortCodeCase{"myapp://open/c/AbC123", "AbC123"},
                    ShortCodeCase{"/c/AbC123", "AbC123"},
                    ShortCodeCase{"https://example.com/c/Ab%20C%2F1%ED%95%9C", "Ab C/1한"},
                    ShortCodeCase{"https://example.com/c/A+B", "A+B"},
                    ShortCodeCase{"https://example.com/c/%00", "\0"s},
                    // No code: the host is not the path, and "c" is compared exactly.
                    ShortCodeCase{"myapp://c/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/c", std::nullopt},
                    ShortCodeCase{"https://example.com/c/", std::nullopt},
                    ShortCodeCase{"https://example.com", std::nullopt},
                    ShortCodeCase{"https://example.com/", std::nullopt},
                    ShortCodeCase{"https://example.com/C/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/x/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/cc/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/x/c/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/%63/AbC123", "AbC123"},
                    ShortCodeCase{"c/AbC123", std::nullopt},
                    ShortCodeCase{"https://example.com/?/c/AbC123", std::nullopt}),
    nimbrel::test::CaseIndexName{});

// Escapes are checked as well as the raw text: %zz, % and Ab%2 lack two hex digits. The last row
// opens an IPv6 bracket and never closes it, so the host is broken and the /c/AbC after it doesn't
// count.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ParseShortCode,
    testing::Values(ShortCodeCase{"", std::nullopt}, ShortCodeCase{"not a url", std::nullopt},
                    ShortCodeCase{"https://example.com/c/A B", std::nullopt},
                    ShortCodeCase{"https://example.com/c/A\0B"s, std::nullopt},
                    ShortCodeCase{"\0/c/AbC"s, std::nullopt},
                    ShortCodeCase{"https://example.com/c/\xFF\xFE", std::nullopt},
                    ShortCodeCase{"https://example.com/c/%FF", std::nullopt},
                    ShortCodeCase{"https://example.com/c/%zz", std::nullopt},
                    ShortCodeCase{"https://example.com/c/%", std::nullopt},
                    ShortCodeCase{"https://example.com/c/Ab%2", std::nullopt},
                    ShortCodeCase{"https://[::1/c/AbC", std::nullopt}),
    nimbrel::test::CaseIndexName{});

TEST(ParseShortCode, MegabyteLinksEndWithAnAnswer) {
    const std::string longCode(1 << 20, 'x');
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/c/" + longCode), longCode);
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/" + longCode), std::nullopt);
    // Each % lacks its two hex digits, so the link is refused.
    EXPECT_EQ(DeepLinkHandler::parseShortCode("https://example.com/c/" + std::string(1 << 20, '%')),
              std::nullopt);
    // "//" opens an empty authority; the remaining slashes are skipped as empty segments.
    EXPECT_EQ(DeepLinkHandler::parseShortCode(std::string(1 << 20, '/') + "c/X"), "X");
}

}  // namespace
}  // namespace nimbrel
