/*
 * Pins down the two steps that turn a service answer into a link. ServiceAnswer::parse takes raw
 * bytes and gives a JSON object or array, or else an error code. ServiceAnswer::readLink takes
 * parsed JSON and gives a path with text parameters, or nothing where there is no match. The steps
 * are tested apart: the readLink tests get their value from boost::json or build it by hand, so
 * the limits of parse play no part in them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "links/ServiceAnswer.hpp"
#include "support/TestSupport.hpp"

using namespace std::string_literals;

namespace nimbrel {
namespace {

using Params = std::map<std::string, std::string>;

// --- parse -----------------------------------------------------------------------------------

struct ParseCase {
    // A std::string keeps its length, which the row with a NUL after the value needs: as a C
    // string it would end at the NUL and look like the valid object {"a":1}.
    std::string bytes;
    bool accepted;
    const char* name;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const ParseCase& row, std::ostream* out) {
    *out << row.name;
}

class AnswerParse : public testing::TestWithParam<ParseCase> {};

TEST_P(AnswerParse, AcceptsOnlyAnObjectOrArrayOfStrictJson) {
    const auto& c = GetParam();
    std::error_code error;
    auto value = ServiceAnswer::parse(c.bytes, error);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
    EXPECT_EQ(static_cast<bool>(error), !c.accepted) << c.name;
    if (error) {
        EXPECT_FALSE(error.message().empty()) << c.name;
    }
}

// Whitespace may surround the value, but a comment before it, or text, a second value or a NUL
// after it, is refused. The four scalar rows are well-formed JSON and fail for their top-level
// type alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerParse,
    testing::Values(ParseCase{R"({"matched":true})", true, "object"},
                    ParseCase{"[1,2]", true, "array"}, ParseCase{" \n{}\t", true, "whitespace"},
                    ParseCase{"", false, "empty body"}, ParseCase{"nope", false, "not JSON"},
                    ParseCase{"{", false, "cut short"}, ParseCase{"[1,]", false, "trailing comma"},
                    ParseCase{"/*c*/{}", false, "comment"}, ParseCase{"{} x", false, "garbage"},
                    ParseCase{"{}{}", false, "two values"},
                    ParseCase{"{\"a\":\"\xFF\"}", false, "invalid UTF-8"},
                    ParseCase{"{\"a\":1}\0"s, false, "NUL after the value"},
                    ParseCase{"\"text\"", false, "top-level string"},
                    ParseCase{"42", false, "top-level number"},
                    ParseCase{"true", false, "top-level boolean"},
                    ParseCase{"null", false, "top-level null"}),
    nimbrel::test::RowName{});

TEST(AnswerParse, ScalarTopLevelHasItsOwnMessageAndMalformedTextKeepsTheReadersError) {
    // 42 is well-formed JSON, so this refusal is ServiceAnswer's own and has its own category. The
    // cut-off object below is a syntax error and must show a different one.
    std::error_code scalar;
    EXPECT_FALSE(ServiceAnswer::parse("42", scalar));
    EXPECT_EQ(std::string(scalar.category().name()), "nimbrel.json");
    EXPECT_EQ(scalar.message(), "JSON 최상위 값이 객체나 배열이 아닙니다");

    std::error_code malformed;
    EXPECT_FALSE(ServiceAnswer::parse("{\"a\":", malformed));
    EXPECT_NE(std::string(malformed.category().name()), "nimbrel.json");

    // A success clears an error left over from an earlier call.
    EXPECT_TRUE(ServiceAnswer::parse("{}", malformed));
    EXPECT_FALSE(malformed);
}

TEST(AnswerParse, NestingIsCappedWithoutRecursion) {
    // A depth of 2 gives [[]]: the brackets balance, so only the depth can be the reason for a
    // refusal.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    std::error_code error;
    // The cap is inclusive: kMaxDepth levels are accepted and one more is refused.
    EXPECT_TRUE(ServiceAnswer::parse(nested(ServiceAnswer::kMaxDepth), error)) << error.message();
    EXPECT_FALSE(ServiceAnswer::parse(nested(ServiceAnswer::kMaxDepth + 1), error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(ServiceAnswer::parse(std::string(100'000, '['), error));
    EXPECT_TRUE(error);
    // The second { stands where a key belongs, so the syntax alone refuses this text, whatever the
    // cap.
    EXPECT_FALSE(ServiceAnswer::parse(std::string(100'000, '{'), error));
    EXPECT_TRUE(error);
}

// --- readLink --------------------------------------------------------------------------------

struct LinkCase {
    const char* name;
    const char* json;
    std::optional<std::string> path;  // nothing: no record
    Params params;
};

void PrintTo(const LinkCase& row, std::ostream* out) {
    *out << row.name;
}

class ReadLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ReadLink, NeedsAMatchAndAStringPath) {
    const auto& c = GetParam();
    // This overload throws on malformed text, so a typing slip in a row fails the test instead of
    // passing as an answer without a link.
    auto value = boost::json::parse(c.json);
    auto link = ServiceAnswer::readLink(value);
    // Stops here on a mismatch, because the expected path must not be dereferenced below when the
    // row expects no record.
    ASSERT_EQ(link.has_value(), c.path.has_value()) << c.json;
    if (link) {
        EXPECT_EQ(link->path, *c.path) << c.json;
        EXPECT_EQ(link->params, c.params) << c.json;
    }
}

// The path is a string in these rows, so matched decides. Only true and a number equal to 1 count,
// 1.0 included; 2, -1 and 1.5 don't, so a test for non-zero would not do. In the last row the
// object sits inside an array and is not looked for there.
INSTANTIATE_TEST_SUITE_P(
    Matched, ReadLink,
    testing::Values(
        LinkCase{"true", R"({"matched":true,"deeplink_path":"/p"})", "/p", {}},
        LinkCase{"one", R"({"matched":1,"deeplink_path":"/p"})", "/p", {}},
        LinkCase{"one as a double", R"({"matched":1.0,"deeplink_path":"/p"})", "/p", {}},
        LinkCase{"false", R"({"matched":false,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"zero", R"({"matched":0,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"true as text", R"({"matched":"true","deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"null", R"({"matched":null,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"two", R"({"matched":2,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"minus one", R"({"matched":-1,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"one and a half", R"({"matched":1.5,"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"an array", R"({"matched":[true],"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"absent", R"({"deeplink_path":"/p"})", std::nullopt, {}},
        LinkCase{"an answer inside an array",
                 R"([{"matched":true,"deeplink_path":"/p"}])",
                 std::nullopt,
                 {}}),
    nimbrel::test::RowName{});

// Here matched is true throughout and the path's type decides. The "" row expects a record with an
// empty path, which is not the same as std::nullopt.
INSTANTIATE_TEST_SUITE_P(
    Path, ReadLink,
    testing::Values(LinkCase{"empty", R"({"matched":true,"deeplink_path":""})", "", {}},
                    LinkCase{"absent", R"({"matched":true})", std::nullopt, {}},
                    LinkCase{"a number", R"({"matched":true,"deeplink_path":5})", std::nullopt, {}},
                    LinkCase{"null", R"({"matched":true,"deeplink_path":null})", std::nullopt, {}},
                    LinkCase{
                        "an array", R"({"matched":true,"deeplink_path":["/p"]})", std::nullopt, {}},
                    LinkCase{"extra members are ignored",
                             R"({"matched":true,"deeplink_path":"/p","short_code":"X","x":1})",
                             "/p",
                             {}}),
    nimbrel::test::RowName{});

// Strings go in without quotes, true and false become 1 and 0, and arrays and objects become
// compact JSON. 100.0 loses its fraction and 1e21 gains a plus sign. 18446744073709551615 is the
// largest unsigned 64-bit value, so passing it through a signed integer or a double would change
// it.
INSTANTIATE_TEST_SUITE_P(
    Data, ReadLink,
    testing::Values(
        LinkCase{"every JSON type as text",
                 R"({"matched":true,"deeplink_path":"/p","deeplink_data":{
                   "s":"text","empty":"","i":42,"neg":-7,"half":2.5,"whole":100.0,
                   "big":18446744073709551615,"tiny":0.1,"huge":1e21,"yes":true,"no":false,
                   "nothing":null,"list":[1,"a",null],"inner":{"k":"v"},"deep":[{"a":[]}]}})",
                 "/p",
                 {{"s", "text"},
                  {"empty", ""},
                  {"i", "42"},
                  {"neg", "-7"},
                  {"half", "2.5"},
                  {"whole", "100"},
                  {"big", "18446744073709551615"},
                  {"tiny", "0.1"},
                  {"huge", "1e+21"},
                  {"yes", "1"},
                  {"no", "0"},
                  {"nothing", "null"},
                  {"list", R"([1,"a",null])"},
                  {"inner", R"({"k":"v"})"},
                  {"deep", R"([{"a":[]}])"}}},
        LinkCase{"empty", R"({"matched":true,"deeplink_path":"/p","deeplink_data":{}})", "/p", {}},
        // Data that is not an object leaves the parameters empty but keeps the record.
        LinkCase{
            "text", R"({"matched":true,"deeplink_path":"/p","deeplink_data":"a=1"})", "/p", {}},
        LinkCase{"an array of pairs",
                 R"({"matched":true,"deeplink_path":"/p","deeplink_data":[["a","1"]]})",
                 "/p",
                 {}},
        LinkCase{"null", R"({"matched":true,"deeplink_path":"/p","deeplink_data":null})", "/p", {}},
        LinkCase{
            "a number", R"({"matched":true,"deeplink_path":"/p","deeplink_data":42})", "/p", {}}),
    nimbrel::test::RowName{});

TEST(ReadLink, MatchedAsAnUnsignedOneCounts) {
    boost::json::object answer;
    // Boost.JSON's parser stores a 1 read from text as a signed integer, so the unsigned kind is
    // reached by building the object by hand.
    answer["matched"] = std::uint64_t{1};
    answer["deeplink_path"] = "/u";
    auto link = ServiceAnswer::readLink(answer);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "/u");

    answer["matched"] = std::uint64_t{2};
    EXPECT_FALSE(ServiceAnswer::readLink(answer));
}

TEST(ReadLink, KeysAndValuesKeepEmbeddedNulsAndUnicode) {
    // Inside a raw literal the NUL escape is six plain characters, so the JSON text holds no real
    // NUL; the parser makes one from it.
    auto value =
        boost::json::parse(R"({"matched":true,"deeplink_path":"/\u0000/한","deeplink_data":{)"
                           R"("k\u0000":"v\u0000w","이름":"값"}})");
    auto link = ServiceAnswer::readLink(value);
    ASSERT_TRUE(link);
    // The s suffix keeps the bytes after the NUL. Without it the expected path would shrink to
    // "/".
    EXPECT_EQ(link->path, "/\0/한"s);
    EXPECT_EQ(link->params, (Params{{"k\0"s, "v\0w"s}, {"이름", "값"}}));
}

}  // namespace
}  // namespace nimbrel
