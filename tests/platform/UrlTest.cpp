/*
 * Tests how a URL is split into path components and query items. Tables of named rows feed two
 * parameterized tests, and the plain tests after them cover very long input and the overloads that
 * take a limit. Throughout, nullopt means that the text cannot be split at all, while an empty
 * list is a valid answer. The limited overloads are compared with the full ones instead of with
 * fixed results, so a change to the full forms changes what is expected of both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/Url.hpp"
#include "support/TestSupport.hpp"

using namespace std::string_literals;

namespace nimbrel::url {

// Found by argument lookup, so they live beside QueryItem.
bool operator==(const QueryItem& a, const QueryItem& b) {
    // The values are optional, so an item with no value and one with an empty value are not equal:
    // ?fp differs from ?fp=.
    return a.name == b.name && a.value == b.value;
}

// Spells out a missing value, since a failure message would otherwise look the same for a missing
// and an empty one.
void PrintTo(const QueryItem& item, std::ostream* os) {
    *os << item.name << (item.value ? "=" + *item.value : " (no value)");
}

namespace {

using Components = std::vector<std::string>;

struct PathCase {
    const char* name;
    std::string url;
    // Three outcomes are kept apart: nullopt for text that is no URL, an empty list for a URL
    // without a usable path, and the components otherwise.
    std::optional<Components> expected;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const PathCase& row, std::ostream* out) {
    *out << row.name;
}

class PathComponents : public testing::TestWithParam<PathCase> {};

TEST_P(PathComponents, SplitsLikeThePlatformUrlType) {
    const auto& c = GetParam();
    EXPECT_EQ(pathComponents(c.url), c.expected) << c.url;
}

// Splitting comes before decoding. /a%2Fb/c is cut at its two raw slashes into a%2Fb and c, and
// only then does the first become a/b. A plus sign is left alone, as it means a space only in form
// data.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathComponents,
    testing::Values(
        PathCase{"web link", "https://example.com/c/AbC123", Components{"/", "c", "AbC123"}},
        PathCase{"query and fragment", "https://example.com/c/Code?fp=1#frag",
                 Components{"/", "c", "Code"}},
        PathCase{"no path", "https://example.com", Components{}},
        PathCase{"root only", "https://example.com/", Components{"/"}},
        // Repeated and trailing slashes add nothing.
        PathCase{"repeated and trailing slashes", "https://example.com//c///AbC123/",
                 Components{"/", "c", "AbC123"}},
        // Custom schemes: an empty host, a host, and a host that looks like the "c".
        PathCase{"custom scheme empty host", "myapp:///c/X", Components{"/", "c", "X"}},
        PathCase{"custom scheme with host", "myapp://open/c/X", Components{"/", "c", "X"}},
        PathCase{"host that looks like c", "myapp://c/X", Components{"/", "X"}},
        // A relative path has no root component.
        PathCase{"relative path", "c/X", Components{"c", "X"}},
        PathCase{"absolute path", "/c/X", Components{"/", "c", "X"}},
        // Escapes are decoded per segment; an encoded slash stays inside its segment.
        PathCase{"encoded slash", "/a%2Fb/c", Components{"/", "a/b", "c"}},
        PathCase{"escapes decoded", "/caf%C3%A9/a%20b/a+b", Components{"/", "café", "a b", "a+b"}},
        PathCase{"escaped NUL", "/c/A%00B", Components{"/", "c", "A\0B"s}},
        // Dot segments are not resolved.
        PathCase{"dot segments kept", "/a/../b", Components{"/", "a", "..", "b"}},
        // Decoded bytes that are not UTF-8 leave no usable path.
        PathCase{"escaped invalid UTF-8", "/c/%FF", Components{}},
        // Not URLs at all.
        PathCase{"space in the host", "http://exa mple.com/c/X", std::nullopt},
        PathCase{"bad escape", "/c/%zz", std::nullopt},
        PathCase{"cut escape", "/c/%", std::nullopt},
        PathCase{"half an escape", "/c/%4", std::nullopt},
        PathCase{"raw NUL", "/c/A\0B"s, std::nullopt},
        PathCase{"raw non ASCII", "/c/caf\xC3\xA9", std::nullopt},
        PathCase{"raw invalid bytes", "/c/\xFF\xFE", std::nullopt},
        PathCase{"broken IPv6 host", "http://[::1/c/X", std::nullopt}),
    nimbrel::test::RowName{});

struct QueryCase {
    const char* name;
    std::string url;
    // Unlike a path, a query whose decoded bytes are not UTF-8 gives nullopt and not an empty
    // list.
    std::optional<std::vector<QueryItem>> expected;
};

void PrintTo(const QueryCase& row, std::ostream* out) {
    *out << row.name;
}

class QueryItems : public testing::TestWithParam<QueryCase> {};

// Only the first equals sign separates, so fp=a=b gives the name fp and the value a=b.
TEST_P(QueryItems, SplitsNameAndValueAtTheFirstEquals) {
    const auto& c = GetParam();
    EXPECT_EQ(queryItems(c.url), c.expected) << c.url;
}

using Items = std::vector<QueryItem>;
// An empty optional with a name, so that a row with no value reads differently from one with an
// empty string.
const std::optional<std::string> kNoValue;

// Items are cut at raw ampersands before decoding, so the %26 in a%20b+c%2B%26 ends up inside the
// value a b+c+& and starts no new item. Two ampersands in a row leave an item with an empty name
// and no value, but an empty query gives no items at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryItems,
    testing::Values(
        QueryCase{"one item", "https://x/c/A?fp=abc", Items{{"fp", "abc"}}},
        QueryCase{"empty value", "https://x/c/A?fp=", Items{{"fp", ""}}},
        QueryCase{"no value", "https://x/c/A?fp", Items{{"fp", kNoValue}}},
        QueryCase{"no value then a value", "https://x/c/A?fp&fp=second",
                  Items{{"fp", kNoValue}, {"fp", "second"}}},
        QueryCase{"names keep their case", "https://x/c/A?FP=x&a=1",
                  Items{{"FP", "x"}, {"a", "1"}}},
        QueryCase{"escapes and plus", "https://x/c/A?fp=a%20b+c%2B%26", Items{{"fp", "a b+c+&"}}},
        QueryCase{"equals in the value", "https://x/c/A?fp=a=b", Items{{"fp", "a=b"}}},
        QueryCase{"long value", "https://x/c/A?fp=12345678901234567890",
                  Items{{"fp", "12345678901234567890"}}},
        QueryCase{"empty item", "https://x/c/A?a=1&&b",
                  Items{{"a", "1"}, {"", kNoValue}, {"b", kNoValue}}},
        QueryCase{"fragment after", "https://x/c/A?fp=1#frag", Items{{"fp", "1"}}},
        QueryCase{"escaped Hangul", "myapp://open/c/A?fp=%ED%95%9C", Items{{"fp", "한"}}},
        QueryCase{"no query", "https://x/c/A", Items{}},
        QueryCase{"empty query", "https://x/c/A?", Items{}},
        QueryCase{"query inside the fragment", "https://x/c/A#?fp=1", Items{}},
        // Decoded bytes that are not UTF-8, broken escapes and non-URLs cannot be split.
        QueryCase{"escaped invalid UTF-8", "https://x/c/A?fp=%FF", std::nullopt},
        QueryCase{"bad escape", "https://x/c/A?fp=%zz", std::nullopt},
        QueryCase{"cut escape", "https://x/c/A?fp=%", std::nullopt},
        QueryCase{"raw space", "https://x/c/A?fp=a b", std::nullopt},
        QueryCase{"raw NUL", "https://x/c/A?fp=a\0b"s, std::nullopt}),
    nimbrel::test::RowName{});

// Outside text of any size or shape gives an answer, in one pass, without crashing.
TEST(UrlHostileInput, LongAndBrokenTextIsHandled) {
    // 1 << 20 is 1,048,576 characters, long enough for work that grows with the square of the
    // length, or recursion per character, to show.
    const std::string longSegment(1 << 20, 'a');
    auto components = pathComponents("https://x/c/" + longSegment);
    ASSERT_TRUE(components.has_value());
    // The root, c and the long segment. The size is asserted before the index below is used.
    ASSERT_EQ(components->size(), 3u);
    EXPECT_EQ((*components)[2], longSegment);

    // A million slashes hold no segment between them, so only the root is left.
    EXPECT_EQ(pathComponents(std::string(1 << 20, '/')), Components{"/"});
    // A percent sign followed by another one is no escape, so the text is refused.
    EXPECT_EQ(pathComponents("/" + std::string(1 << 20, '%')), std::nullopt);

    std::string escapes;
    // 262,144 escapes of three characters each decode to as many slashes. All of them have to stay
    // in one component, since an encoded slash does not split.
    for (int i = 0; i < (1 << 18); ++i) {
        escapes += "%2F";
    }
    auto escaped = pathComponents("/c/" + escapes);
    ASSERT_TRUE(escaped.has_value());
    ASSERT_EQ(escaped->size(), 3u);
    EXPECT_EQ((*escaped)[2], std::string(1 << 18, '/'));

    auto items = queryItems("https://x/?fp=" + longSegment);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().value, longSegment);
    EXPECT_EQ(queryItems("https://x/?" + std::string(1 << 20, '%')), std::nullopt);
    // Raw NUL bytes, and the raw 0xFF bytes below, are not allowed in a URL, so both are refused
    // whatever their number.
    EXPECT_EQ(queryItems(std::string(1 << 20, '\0')), std::nullopt);
    EXPECT_EQ(queryItems(std::string(1 << 20, '\xFF')), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::url

namespace nimbrel::url {
namespace {

// The bounded forms keep less but must decide exactly as the full ones do.
TEST(UrlBounded, KeepsAPrefixButJudgesTheWholeText) {
    // Several rows hide the deciding part beyond the limit. In the second, the bad %FF is the
    // fourth component while three are kept, yet the whole path has to come out empty. In the
    // third, the bad value comes before a good fp, and the query still counts as one that cannot
    // be split.
    const std::vector<std::string> urls = {
        "app:///c/Ab3/more/and/more?x=1&fp=a&fp=b",
        "app:///c/Ab3/%FF?fp",
        "https://h/c/x?fp=%FF&fp=ok",
        "https://h/?x&y=2",
        "not a url",
        "https://h/c/" + std::string(100000, 'a'),
    };
    for (const auto& u : urls) {
        // Cut to 60 characters so that the row with 100,000 letters does not flood a failure
        // message.
        SCOPED_TRACE(u.substr(0, 60));
        auto full = pathComponents(u);
        auto bounded = pathComponents(u, 3);
        ASSERT_EQ(full.has_value(), bounded.has_value());
        if (full) {
            full->resize(std::min<std::size_t>(full->size(), 3));
            EXPECT_EQ(*full, *bounded);
        }
        auto items = queryItems(u);
        // Asks for items named fp and at most one of them. The first row has fp=a and fp=b, and
        // only the first may come back.
        auto fp = queryItems(u, "fp", 1);
        // Checked for every row, so a query refused by one form and accepted by the other fails
        // here before either result is read.
        ASSERT_EQ(items.has_value(), fp.has_value());
        if (items) {
            // Finds the expected item in the full list. A URL without an fp has to give an empty
            // list from the limited form, not nullopt.
            auto first = std::find_if(items->begin(), items->end(),
                                      [](const QueryItem& i) { return i.name == "fp"; });
            ASSERT_EQ(fp->size(), first == items->end() ? 0u : 1u);
            if (first != items->end()) {
                // Compares optionals, so an fp without a value, as in the second row, must come
                // back without one too.
                EXPECT_EQ(fp->front().value, first->value);
            }
        }
    }
}

}  // namespace
}  // namespace nimbrel::url
