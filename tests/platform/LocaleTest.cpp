/*
 * Checks how a POSIX locale name becomes an identifier and an optional region, and where the
 * current locale comes from. A table of names goes through fromPosixName directly. The tests of
 * current() depend on the platform: on Windows they check the form of whatever locale the user
 * has, elsewhere they set the environment variables first and expect exact results.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Locale.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel {
namespace {

// One row: the input name and the two results expected from it. A region of nullopt means that
// none was recognised, which is not the same as an empty string.
struct PosixCase {
    const char* name;
    std::string posixName;
    std::string identifier;
    std::optional<std::string> region;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const PosixCase& row, std::ostream* out) {
    *out << row.name;
}

class LocaleFromPosixName : public testing::TestWithParam<PosixCase> {};

TEST_P(LocaleFromPosixName, KeepsLanguageAndTerritoryDropsCodesetAndModifier) {
    const auto& c = GetParam();
    auto info = LocaleInfo::fromPosixName(c.posixName);
    EXPECT_EQ(info.identifier, c.identifier) << c.posixName;
    EXPECT_EQ(info.region, c.region) << c.posixName;
}

// For "sr_RS.UTF-8@latin" the codeset and modifier go, leaving "sr_RS" with region "RS". Two
// letters or three digits at the end count as a region, so "419" does and "USA" does not, though
// "en_USA" stays whole as the identifier. A region is upper-cased, but the identifier keeps its
// spelling. If nothing is left after the cut, the identifier is "C". The bytes EF BF BD are
// U+FFFD, which replaces the invalid byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleFromPosixName,
    testing::Values(PosixCase{"with codeset", "ko_KR.UTF-8", "ko_KR", "KR"},
                    PosixCase{"language and territory", "en_US", "en_US", "US"},
                    PosixCase{"codeset and modifier", "sr_RS.UTF-8@latin", "sr_RS", "RS"},
                    PosixCase{"modifier", "de_DE@euro", "de_DE", "DE"},
                    PosixCase{"numeric region", "es_419", "es_419", "419"},
                    PosixCase{"lower case territory", "en_us", "en_us", "US"},
                    PosixCase{"script and territory", "zh_Hant_TW.UTF-8", "zh_Hant_TW", "TW"},
                    PosixCase{"language only", "fr", "fr", std::nullopt},
                    PosixCase{"language and codeset", "en.UTF-8", "en", std::nullopt},
                    PosixCase{"C", "C", "C", std::nullopt},
                    PosixCase{"C with codeset", "C.UTF-8", "C", std::nullopt},
                    PosixCase{"POSIX", "POSIX", "POSIX", std::nullopt},
                    PosixCase{"empty", "", "C", std::nullopt},
                    PosixCase{"codeset only", ".UTF-8", "C", std::nullopt},
                    PosixCase{"modifier only", "@x", "C", std::nullopt},
                    PosixCase{"empty territory", "en_", "en_", std::nullopt},
                    PosixCase{"three letter territory", "en_USA", "en_USA", std::nullopt},
                    // Not text: made valid, never passed on as raw bytes.
                    PosixCase{"invalid UTF-8", "k\xFFo_KR", "k\xEF\xBF\xBDo_KR", "KR"}),
    nimbrel::test::RowName{});

// Sets the three variables for one test; the process's own values come back afterwards.
class LocaleEnvironment : public testing::Test {
  protected:
    // nullopt leaves a variable unset, while "" sets it to an empty value; the tests use both
    // because lookup must skip either one.
    void setAll(std::optional<std::string> all, std::optional<std::string> messages,
                std::optional<std::string> lang) {
        env_.set("LC_ALL", all);
        env_.set("LC_MESSAGES", messages);
        env_.set("LANG", lang);
    }

  private:
    test::ScopedEnv env_;
};

#ifdef _WIN32
// Windows has no locale variables: the user's default locale ("ko-KR") is the locale, spelled
// as the POSIX names are ("ko_KR"), its region after the language.
TEST(LocaleWindows, TheUsersDefaultLocaleIsSpelledAsAPosixName) {
    // The result depends on the machine, so only its form can be checked, not a particular
    // language.
    const LocaleInfo locale = LocaleInfo::current();
    ASSERT_FALSE(locale.identifier.empty());
    EXPECT_EQ(locale.identifier.find('-'), std::string::npos) << locale.identifier;
    // A locale may have no region; if there is one, it must follow an underscore, as "KR" does in
    // "ko_KR".
    if (locale.region) {
        EXPECT_NE(locale.identifier.find("_" + *locale.region), std::string::npos)
            << locale.identifier;
    }
}
#else
TEST_F(LocaleEnvironment, FirstNonEmptyOfLcAllLcMessagesLang) {
    // Each variable names a different locale, so the result shows which one was used.
    setAll("ko_KR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8");
    EXPECT_EQ(LocaleInfo::current().identifier, "ko_KR");

    setAll("", "en_US.UTF-8", "de_DE.UTF-8");
    EXPECT_EQ(LocaleInfo::current().identifier, "en_US");

    // An unset and an empty variable are both passed over here, which leaves LANG to decide.
    setAll(std::nullopt, "", "de_DE.UTF-8");
    auto lang = LocaleInfo::current();
    EXPECT_EQ(lang.identifier, "de_DE");
    EXPECT_EQ(lang.region, "DE");
}

TEST_F(LocaleEnvironment, NothingSetIsTheCLocaleWithoutRegion) {
    setAll(std::nullopt, std::nullopt, std::nullopt);
    auto none = LocaleInfo::current();
    EXPECT_EQ(none.identifier, "C");
    EXPECT_EQ(none.region, std::nullopt);

    // Three empty values must give the same result as three unset ones.
    setAll("", "", "");
    EXPECT_EQ(LocaleInfo::current().identifier, "C");
}
#endif

}  // namespace
}  // namespace nimbrel
