#include <gtest/gtest.h>

#include <string>

#include "platform/Text.hpp"
#include "support/TestSupport.hpp"

using namespace std::string_literals;

namespace nimbrel::text {
namespace {

// Characters that take several code points each.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // man ZWJ woman ZWJ girl
const std::string kThumbMedium = "\U0001F44D\U0001F3FD";                   // thumbs up + tone
const std::string kHanDecomposed = "\u1112\u1161\u11AB";                   // 한 as three jamo
const std::string kFlagKorea = "\U0001F1F0\U0001F1F7";
const std::string kEAcute = "e\u0301";

struct GraphemeCase {
    std::string input;
    std::size_t count;
    std::string expected;
};

class FirstGraphemes : public testing::TestWithParam<GraphemeCase> {};

TEST_P(FirstGraphemes, CutsAfterWholeUserPerceivedCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(firstGraphemes(c.input, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstGraphemes,
    testing::Values(
        GraphemeCase{"abc", 16, "abc"}, GraphemeCase{"", 16, ""}, GraphemeCase{"abc", 0, ""},
        GraphemeCase{"abcdefghijklmnopqrst", 8, "abcdefgh"},
        GraphemeCase{"abcdefghijklmnop", 16, "abcdefghijklmnop"},
        GraphemeCase{kFamily + kFamily + "x", 1, kFamily},
        GraphemeCase{kFamily + "x", 2, kFamily + "x"},
        GraphemeCase{kThumbMedium + "a", 1, kThumbMedium},
        GraphemeCase{kHanDecomposed + kHanDecomposed, 1, kHanDecomposed},
        GraphemeCase{"한국어입니다", 2, "한국"},
        GraphemeCase{kFlagKorea + kFlagKorea, 1, kFlagKorea},
        GraphemeCase{kEAcute + "x", 1, kEAcute}, GraphemeCase{"\r\nX", 1, "\r\n"},
        GraphemeCase{"a\0b"s, 2, "a\0"s},
        // Each invalid byte is a character of its own.
        GraphemeCase{"\xFF\xFE"
                     "ab",
                     2, "\xFF\xFE"},
        GraphemeCase{"a\xFF", 1, "a"},
        GraphemeCase{"\xE2\x82"
                     "abc",
                     3,
                     "\xE2\x82"
                     "a"},
        // A combining mark after a stray byte starts over rather than join the stray byte.
        GraphemeCase{"\xFF\u0301z", 2, "\xFF\u0301"}),
    nimbrel::test::CaseIndexName{});

struct RepairCase {
    std::string input;
    std::string expected;
};

class ToValidUtf8 : public testing::TestWithParam<RepairCase> {};

TEST_P(ToValidUtf8, ReplacesEachBadByteAndKeepsGoodText) {
    const auto& c = GetParam();
    std::string repaired = toValidUtf8(c.input);
    EXPECT_EQ(repaired, c.expected);
    EXPECT_TRUE(isValidUtf8(repaired));
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
}

const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToValidUtf8,
    testing::Values(RepairCase{"", ""}, RepairCase{"plain", "plain"},
                    RepairCase{"한국 " + kFamily, "한국 " + kFamily}, RepairCase{"a\0b"s, "a\0b"s},
                    RepairCase{"\U0010FFFF", "\U0010FFFF"},
                    RepairCase{"a\xFF"
                               "b",
                               "a" + kReplacement + "b"},
                    // Truncated sequence at the end and in the middle.
                    RepairCase{"\xE2\x82", kReplacement + kReplacement},
                    RepairCase{"\xE2\x82z", kReplacement + kReplacement + "z"},
                    // Overlong forms, a surrogate, and a code point past U+10FFFF.
                    RepairCase{"\xC0\x80", kReplacement + kReplacement},
                    RepairCase{"\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
                    RepairCase{"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
                    RepairCase{"\xF4\x90\x80\x80",
                               kReplacement + kReplacement + kReplacement + kReplacement},
                    RepairCase{"\x80", kReplacement}),
    nimbrel::test::CaseIndexName{});

struct EscapeCase {
    std::string input;
    std::string expected;
};

class EscapeControls : public testing::TestWithParam<EscapeCase> {};

// Whatever comes in, what goes out is one printable line: valid UTF-8 with no byte below 0x20,
// no DEL, no C1 control and no line or paragraph separator.
TEST_P(EscapeControls, MakesEveryLineBreakingOrHiddenCharacterVisible) {
    const auto& c = GetParam();
    std::string escaped = escapeControls(c.input);
    EXPECT_EQ(escaped, c.expected);
    EXPECT_TRUE(isValidUtf8(escaped));
    for (unsigned char byte : escaped) {
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int(byte);
    }
    for (const char* hidden : {"\u0085", "\u2028", "\u2029", "\u202E", "\u2066"}) {
        EXPECT_EQ(escaped.find(hidden), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeControls,
    testing::Values(
        // Ordinary text, Korean and emoji (a ZWJ sequence stays whole) are unchanged.
        EscapeCase{"", ""}, EscapeCase{"Ab3-_.~ /c/x?y=z", "Ab3-_.~ /c/x?y=z"},
        EscapeCase{"디퍼드 " + kFamily + kEAcute, "디퍼드 " + kFamily + kEAcute},
        // A forged line: CR LF and the library's own prefix.
        EscapeCase{"x\r\n[Nimbrel] ERROR: forged", "x\\r\\n[Nimbrel] ERROR: forged"},
        EscapeCase{"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        // Terminal escape sequences, NUL, other C0 controls and DEL.
        EscapeCase{"\x1b[2K\x1b[1Agone", "\\x1b[2K\\x1b[1Agone"}, EscapeCase{"a\0b"s, "a\\x00b"},
        EscapeCase{"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
        // A backslash is doubled, so text that looks like an escape never reads as one.
        EscapeCase{"\\n is not a line feed", "\\\\n is not a line feed"},
        // C1 controls (NEL, CSI), line and paragraph separators, bidirectional overrides.
        EscapeCase{"a\u0085b\u009b", "a\\u0085b\\u009b"},
        EscapeCase{"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        EscapeCase{"\u202Etxt.exe\u202C \u2066x\u2069", "\\u202etxt.exe\\u202c \\u2066x\\u2069"},
        // Invalid UTF-8: each bad byte shown as it is; a raw 0x9B is no CSI.
        EscapeCase{"a\xFF\x9B"
                   "b",
                   "a\\xff\\x9bb"},
        EscapeCase{"\xE2\x82", "\\xe2\\x82"}),
    nimbrel::test::CaseIndexName{});

}  // namespace
}  // namespace nimbrel::text
