/*
 * Runs DeferredDeepLinkMatcher against a loopback service and checks the JSON it posts to
 * /v1/open, the record it builds from the reply and the exact log lines it writes. A test scripts
 * the reply first, then runs the match while lines are captured, then compares the result, the
 * lines and, in some tests, the request the service received. Three outcomes are kept apart: a
 * match logs just the request line, an answer without a match adds a no-match line, and a failure
 * adds an error line and counts as unanswered. The expected texts are compared literally, so
 * rewording a log message means changing the constants here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LinkServiceFixture.hpp"
#include "device/DeviceInfo.hpp"
#include "links/DeferredDeepLinkMatcher.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel {
namespace {

using Params = std::map<std::string, std::string>;
using test::answer;
using test::finish;
using test::linesWritten;
using test::Reply;

// Left open after "(fp: " so that each test appends the fp as it should be shown and the closing
// parenthesis.
const std::string kInfoStart = "[Nimbrel] [디퍼드] POST /v1/open 요청 (fp: ";
// Five code points joined by zero-width joiners, so a cut that counted bytes or code points would
// differ from one that counts whole characters.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
const std::string kMatch = R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"n":1}})";
// What the matcher says when the service knows no click: the device it described, then the fp
// it sent (up to the closing parenthesis).
const std::string kNoMatchStart =
    "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음 (os: iOS 6.1.0, model: aarch64, language: ko_KR, fp: ";
// The form for a call without an fp: the word 없음 stands unquoted where the value would be.
const std::string kNoMatch = kNoMatchStart + "없음)";

// The os, osVersion, model and language values are repeated literally in kNoMatchStart, so change
// both together. Screen size and country reach the request body but not that line.
DeviceInfo device() {
    DeviceInfo info;
    info.os = "iOS";
    info.osVersion = "6.1.0";
    info.model = "aarch64";
    info.screenWidth = 1080;
    info.screenHeight = 1920;
    info.language = "ko_KR";
    info.country = "KR";
    return info;
}

class Matcher : public test::LinkServiceFixture {
  protected:
    // What one match gave, and the lines it wrote.
    struct Result {
        // Empty both when the service knows no match and when the request failed; answered tells
        // the two apart.
        std::optional<DeepLinkData> record;
        bool answered = false;
        std::vector<std::string> lines;
    };
    // Uses a fresh matcher for each call and captures lines until finish returns. If the match
    // does not finish, the test is marked failed but the caller still gets a Result with no record
    // and answered false. EXPECT is needed here because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    Result match(std::optional<std::string> fp) {
        DeferredDeepLinkMatcher matcher{client(), device()};
        Result out;
        bool finished = false;
        out.lines = linesWritten([&] {
            auto result = finish(matcher.match(std::move(fp)));
            finished = result.has_value();
            if (result) {
                out.record = std::move(result->record);
                out.answered = result->answered;
            }
        });
        EXPECT_TRUE(finished);
        return out;
    }
};

// Gives the names as a set, so a comparison ignores member order yet fails on an extra key as well
// as on a missing one.
std::set<std::string> keysOf(const boost::json::object& object) {
    std::set<std::string> keys;
    for (const auto& member : object) {
        keys.emplace(member.key());
    }
    return keys;
}

struct FpCase {
    const char* name;
    // No value means match is called without an fp, which is a different case from an empty
    // string.
    std::optional<std::string> fp;
    std::string shown;      // what the request line shows between "(fp: " and ")"
    std::string missShown;  // what the no-match line shows there
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const FpCase& row, std::ostream* out) {
    *out << row.name;
}

class MatcherRequest : public Matcher, public testing::WithParamInterface<FpCase> {};

TEST_P(MatcherRequest, SendsTheDeviceTheMarkAndTheWholeFpAndShowsItShortened) {
    const auto& c = GetParam();
    service().script("/v1/open", {answer(200, R"({"matched":false})")});
    auto [record, answered, lines] = match(c.fp);
    EXPECT_FALSE(record);
    EXPECT_TRUE(answered) << "no match is an answer";

    auto body = onlyBody("/v1/open");
    std::set<std::string> keys{"device_info", "is_first_launch"};
    // Tests for presence, not for content: an empty fp must still be sent as a key, while an
    // absent one must leave the key out altogether rather than send null.
    if (c.fp) {
        keys.insert("fp");
    }
    EXPECT_EQ(keysOf(body), keys) << c.name;
    // Both sides come from toDictionary, so this proves the description is passed on unchanged,
    // not that its fields are right.
    EXPECT_EQ(body["device_info"], device().toDictionary()) << c.name;
    EXPECT_EQ(body["is_first_launch"], true) << c.name;
    if (c.fp) {
        EXPECT_EQ(body["fp"], boost::json::value(*c.fp)) << c.name;
    }
    // The request line, written before the request, then the no-match line.
    EXPECT_EQ(lines, (std::vector<std::string>{kInfoStart + c.shown + ")",
                                               kNoMatchStart + c.missShown + ")"}))
        << c.name;
}

// The shown fp stops at 16 characters, counted as a reader sees them and before escaping. The
// family emoji with 17 x's is 18 characters, so the emoji and 15 x's remain. In the "hostile" row
// ESC, "[2Ka", CR LF as one, "[Nimbrel]" and a space make 1 + 4 + 1 + 9 + 1 = 16, so the cut falls
// just before "ERROR", although the escaped text is longer.
INSTANTIATE_TEST_SUITE_P(
    Fp, MatcherRequest,
    testing::Values(FpCase{"absent", std::nullopt, "없음", "없음"},
                    // Sent, but empty: the miss says so rather than showing nothing.
                    FpCase{"empty", "", "", "\"\""}, FpCase{"short", "abc", "abc", "abc"},
                    FpCase{"20 characters", "abcdefghijklmnopqrst", "abcdefghijklmnop",
                           "abcdefghijklmnop"},
                    FpCase{"20 Hangul syllables", "가나다라마바사아자차카타파하가나다라마바",
                           "가나다라마바사아자차카타파하가나", "가나다라마바사아자차카타파하가나"},
                    FpCase{"emoji clusters", kFamily + std::string(17, 'x'),
                           kFamily + std::string(15, 'x'), kFamily + std::string(15, 'x')},
                    // Sent as it came; shown with its control characters visible.
                    // CR LF is one character.
                    FpCase{"hostile", "\x1b[2Ka\r\n[Nimbrel] ERROR: forged",
                           "\\x1b[2Ka\\r\\n[Nimbrel] ", "\\x1b[2Ka\\r\\n[Nimbrel] "}),
    nimbrel::test::RowName{});

struct ClickIdCase {
    const char* name;
    const char* answer;
    // What record->shortCode() must return, taken from the answer's link_click_id.
    std::optional<std::string> shortCode;
};

void PrintTo(const ClickIdCase& row, std::ostream* out) {
    *out << row.name;
}

class MatcherClickId : public Matcher, public testing::WithParamInterface<ClickIdCase> {};

TEST_P(MatcherClickId, TakesTheClickIdOnlyWhenItIsAString) {
    const auto& c = GetParam();
    service().script("/v1/open", {answer(200, c.answer)});
    auto [record, answered, lines] = match("fp-value");
    ASSERT_TRUE(record) << c.answer;
    EXPECT_TRUE(answered);
    EXPECT_EQ(record->path(), "/welcome");
    // The number 1 in deeplink_data comes out as the string "1", since params hold text only.
    EXPECT_EQ(record->params(), (Params{{"n", "1"}}));
    // An empty string is still a string, so it must come back as "" and not as no value.
    EXPECT_EQ(record->shortCode(), c.shortCode) << c.answer;
    // The request line alone: a match writes no line of its own.
    EXPECT_EQ(lines.size(), 1u);
}

// A click id of the wrong type costs only the id, never the match. The "absent" row also sends
// matched as the number 1, which counts as true.
INSTANTIATE_TEST_SUITE_P(
    Answers, MatcherClickId,
    testing::Values(
        ClickIdCase{"a string",
                    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"n":1},
                        "link_click_id":"click-9"})",
                    "click-9"},
        ClickIdCase{"an empty string",
                    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"n":1},
                        "link_click_id":""})",
                    ""},
        ClickIdCase{"a number",
                    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"n":1},
                        "link_click_id":9})",
                    std::nullopt},
        ClickIdCase{"null",
                    R"({"matched":true,"deeplink_path":"/welcome","deeplink_data":{"n":1},
                        "link_click_id":null})",
                    std::nullopt},
        ClickIdCase{"absent", R"({"matched":1,"deeplink_path":"/welcome","deeplink_data":{"n":1}})",
                    std::nullopt}),
    nimbrel::test::RowName{});

// The answer is read by the same rules as a resolution; every answer without a match says so.
TEST_F(Matcher, ReadsTheAnswerLikeTheResolver) {
    // In turn: matched as the string "true" is not accepted, a path that is not a string voids the
    // match even with a click id beside it, and an object wrapped in an array is not looked into.
    // An array is still a valid answer, unlike the bare number in the MatcherFailure rows.
    for (const char* noMatch : {R"({"matched":"true","deeplink_path":"/p"})",
                                R"({"matched":true,"deeplink_path":5,"link_click_id":"c"})",
                                R"([{"matched":true,"deeplink_path":"/p"}])"}) {
        service().script("/v1/open", {answer(200, noMatch)});
        auto [record, answered, lines] = match(std::nullopt);
        EXPECT_FALSE(record) << noMatch;
        EXPECT_TRUE(answered) << noMatch;
        EXPECT_EQ(lines, (std::vector<std::string>{kInfoStart + "없음)", kNoMatch})) << noMatch;
    }
}

// The no-match line names the description that was sent, with the host's texts made safe.
TEST_F(Matcher, TheNoMatchLineNamesTheDescribedPlatform) {
    service().script("/v1/open", {answer(200, R"({"matched":false})")});
    DeviceInfo desktop = device();
    desktop.os = "Linux";
    desktop.osVersion = "6.1.0-18-amd64";
    // The trailing newline must appear as a visible \n in the expected line; written raw it would
    // split the log line in two.
    desktop.model = "x86_64\n";
    desktop.language = "C";  // a process whose locale is unset
    // Built by hand because the fixture's match() always describes device().
    DeferredDeepLinkMatcher matcher{client(), desktop};
    auto lines = linesWritten([&] { EXPECT_TRUE(finish(matcher.match(std::nullopt))); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         kInfoStart + "없음)",
                         "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음 (os: Linux 6.1.0-18-amd64, "
                         "model: x86_64\\n, language: C, fp: 없음)"}));
}

struct MatcherFailureCase {
    const char* name;
    Reply reply;
    // The text expected after the fixed error prefix, compared in full.
    std::string description;
};

void PrintTo(const MatcherFailureCase& row, std::ostream* out) {
    *out << row.name;
}

class MatcherFailure : public Matcher, public testing::WithParamInterface<MatcherFailureCase> {};

TEST_P(MatcherFailure, WritesTheRequestLineThenOneErrorLine) {
    const auto& c = GetParam();
    service().script("/v1/open", {c.reply});
    auto [record, answered, lines] = match("abc");
    EXPECT_FALSE(record) << c.name;
    // This is what separates a failure from a plain no-match, which also has no record but is
    // answered.
    EXPECT_FALSE(answered) << c.name << ": asked again by a later launch";
    // Must stop the test on a mismatch, because the next checks index both lines.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], kInfoStart + "abc)");
    EXPECT_EQ(lines[1], "[Nimbrel] ERROR: 디퍼드 매칭 실패: " + c.description) << c.name;
}

// The 503 carries a well-formed object, so its error comes from the status. The 200 carries valid
// JSON whose top level is a bare number, so its error comes from reading the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatcherFailure,
    testing::Values(MatcherFailureCase{"server error", answer(503, "{}"), "서버 오류"},
                    MatcherFailureCase{"scalar answer", answer(200, "42"),
                                       "JSON 최상위 값이 객체나 배열이 아닙니다"}),
    nimbrel::test::RowName{});

// Calls one matcher twice. The first match must not be remembered in place of asking again, so two
// requests arrive, and the second line shows its own fp rather than the first call's.
TEST_F(Matcher, EachCallWritesItsOwnRequestLine) {
    service().script("/v1/open", {answer(200, kMatch)});
    DeferredDeepLinkMatcher matcher{client(), device()};
    auto lines = linesWritten([&] {
        EXPECT_TRUE(finish(matcher.match(std::nullopt)));
        EXPECT_TRUE(finish(matcher.match("second")));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{kInfoStart + "없음)", kInfoStart + "second)"}));
    EXPECT_EQ(service().requests("/v1/open").size(), 2u);
}

}  // namespace
}  // namespace nimbrel
