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
    const char* name;
    std::string input;
    std::size_t count;
    std::string expected;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const GraphemeCase& row, std::ostream* out) {
    *out << row.name;
}

class FirstGraphemes : public testing::TestWithParam<GraphemeCase> {};

TEST_P(FirstGraphemes, CutsAfterWholeUserPerceivedCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(firstGraphemes(c.input, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstGraphemes,
    testing::Values(
        GraphemeCase{"shorter than the count", "abc", 16, "abc"}, GraphemeCase{"empty", "", 16, ""},
        GraphemeCase{"count zero", "abc", 0, ""},
        GraphemeCase{"ASCII cut", "abcdefghijklmnopqrst", 8, "abcdefgh"},
        GraphemeCase{"exactly the count", "abcdefghijklmnop", 16, "abcdefghijklmnop"},
        GraphemeCase{"family emoji", kFamily + kFamily + "x", 1, kFamily},
        GraphemeCase{"family emoji and a letter", kFamily + "x", 2, kFamily + "x"},
        GraphemeCase{"skin toned thumb", kThumbMedium + "a", 1, kThumbMedium},
        GraphemeCase{"decomposed Hangul", kHanDecomposed + kHanDecomposed, 1, kHanDecomposed},
        GraphemeCase{"Hangul syllables", "한국어입니다", 2, "한국"},
        GraphemeCase{"flag", kFlagKorea + kFlagKorea, 1, kFlagKorea},
        GraphemeCase{"e with acute", kEAcute + "x", 1, kEAcute},
        GraphemeCase{"CR LF is one", "\r\nX", 1, "\r\n"},
        GraphemeCase{"NUL is a character", "a\0b"s, 2, "a\0"s},
        // Each invalid byte is a character of its own.
        GraphemeCase{"two invalid bytes",
                     "\xFF\xFE"
                     "ab",
                     2, "\xFF\xFE"},
        GraphemeCase{"invalid byte at the end", "a\xFF", 1, "a"},
        GraphemeCase{"truncated sequence",
                     "\xE2\x82"
                     "abc",
                     3,
                     "\xE2\x82"
                     "a"},
        // A combining mark after a stray byte starts over rather than join the stray byte.
        GraphemeCase{"stray byte then combining mark", "\xFF\u0301z", 2, "\xFF\u0301"}),
    nimbrel::test::RowName{});

struct RepairCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const RepairCase& row, std::ostream* out) {
    *out << row.name;
}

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
    testing::Values(
        RepairCase{"empty", "", ""}, RepairCase{"plain", "plain", "plain"},
        RepairCase{"Hangul and emoji", "한국 " + kFamily, "한국 " + kFamily},
        RepairCase{"NUL", "a\0b"s, "a\0b"s},
        RepairCase{"highest code point", "\U0010FFFF", "\U0010FFFF"},
        RepairCase{"invalid byte",
                   "a\xFF"
                   "b",
                   "a" + kReplacement + "b"},
        // Truncated sequence at the end and in the middle.
        RepairCase{"truncated at the end", "\xE2\x82", kReplacement + kReplacement},
        RepairCase{"truncated in the middle", "\xE2\x82z", kReplacement + kReplacement + "z"},
        // Overlong forms, a surrogate, and a code point past U+10FFFF.
        RepairCase{"overlong NUL", "\xC0\x80", kReplacement + kReplacement},
        RepairCase{"overlong slash", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
        RepairCase{"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        RepairCase{"past U 10FFFF", "\xF4\x90\x80\x80",
                   kReplacement + kReplacement + kReplacement + kReplacement},
        RepairCase{"lone continuation byte", "\x80", kReplacement},
        // Long ASCII runs are read eight bytes at a time: a bad byte in any place of a word,
        // and a truncated sequence right at the end of one.
        RepairCase{"bad byte after eight ASCII", "abcdefgh\xFF", "abcdefgh" + kReplacement},
        RepairCase{"bad byte in the last place of a word", "abcdefg\xFFijklmnop",
                   "abcdefg" + kReplacement + "ijklmnop"},
        RepairCase{"bad byte after two words", "abcdefghijklmnop\x80qr",
                   "abcdefghijklmnop" + kReplacement + "qr"},
        RepairCase{"truncated after a word", "abcdefgh\xE2\x82",
                   "abcdefgh" + kReplacement + kReplacement},
        RepairCase{"Hangul between words", "abcdefgh한국ijklmnop", "abcdefgh한국ijklmnop"}),
    nimbrel::test::RowName{});

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const EscapeCase& row, std::ostream* out) {
    *out << row.name;
}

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
        EscapeCase{"empty", "", ""},
        EscapeCase{"plain ASCII", "Ab3-_.~ /c/x?y=z", "Ab3-_.~ /c/x?y=z"},
        EscapeCase{"Hangul and emoji", "디퍼드 " + kFamily + kEAcute,
                   "디퍼드 " + kFamily + kEAcute},
        // A forged line: CR LF and the library's own prefix.
        EscapeCase{"forged line", "x\r\n[Nimbrel] ERROR: forged", "x\\r\\n[Nimbrel] ERROR: forged"},
        EscapeCase{"tab LF and CR", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
        // Terminal escape sequences, NUL, other C0 controls and DEL.
        EscapeCase{"terminal escapes", "\x1b[2K\x1b[1Agone", "\\x1b[2K\\x1b[1Agone"},
        EscapeCase{"NUL", "a\0b"s, "a\\x00b"},
        EscapeCase{"other C0 controls and DEL", "\x01\x08\x0b\x0c\x1f\x7f",
                   "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
        // A backslash is doubled, so text that looks like an escape never reads as one.
        EscapeCase{"backslash", "\\n is not a line feed", "\\\\n is not a line feed"},
        // C1 controls (NEL, CSI), line and paragraph separators, bidirectional overrides.
        EscapeCase{"C1 controls", "a\u0085b\u009b", "a\\u0085b\\u009b"},
        EscapeCase{"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        EscapeCase{"bidirectional overrides", "\u202Etxt.exe\u202C \u2066x\u2069",
                   "\\u202etxt.exe\\u202c \\u2066x\\u2069"},
        // Invalid UTF-8: each bad byte shown as it is; a raw 0x9B is no CSI.
        EscapeCase{"invalid bytes",
                   "a\xFF\x9B"
                   "b",
                   "a\\xff\\x9bb"},
        EscapeCase{"truncated sequence", "\xE2\x82", "\\xe2\\x82"}),
    nimbrel::test::RowName{});

}  // namespace
}  // namespace nimbrel::text
