/*
 * Checks how a POSIX locale name is split into an identifier and an optional region, first from
 * strings given directly, then from the process environment. The table-driven cases call the
 * parser alone and touch no global state. The environment tests overwrite process-wide variables,
 * so their fixture saves the values before each test and restores them after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Locale.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel {
namespace {

// A region of nullopt means that none was found, which is a different expectation from an empty
// string.
struct PosixCase {
    std::string name;
    std::string identifier;
    std::optional<std::string> region;
};

class LocaleFromPosixName : public testing::TestWithParam<PosixCase> {};

TEST_P(LocaleFromPosixName, KeepsLanguageAndTerritoryDropsCodesetAndModifier) {
    const auto& c = GetParam();
    auto info = LocaleInfo::fromPosixName(c.name);
    EXPECT_EQ(info.identifier, c.identifier) << c.name;
    EXPECT_EQ(info.region, c.region) << c.name;
}

// "sr_RS.UTF-8@latin" is cut at the dot, leaving "sr_RS" and region "RS". The region comes from
// the last part, so "zh_Hant_TW" gives "TW". It is upper-cased while the identifier keeps its
// case: "en_us" gives "US". Three digits count as a region ("419"), three letters do not ("USA").
// A name with nothing before the codeset or modifier becomes "C".
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleFromPosixName,
    testing::Values(PosixCase{"ko_KR.UTF-8", "ko_KR", "KR"}, PosixCase{"en_US", "en_US", "US"},
                    PosixCase{"sr_RS.UTF-8@latin", "sr_RS", "RS"},
                    PosixCase{"de_DE@euro", "de_DE", "DE"}, PosixCase{"es_419", "es_419", "419"},
                    PosixCase{"en_us", "en_us", "US"},
                    PosixCase{"zh_Hant_TW.UTF-8", "zh_Hant_TW", "TW"},
                    PosixCase{"fr", "fr", std::nullopt}, PosixCase{"en.UTF-8", "en", std::nullopt},
                    PosixCase{"C", "C", std::nullopt}, PosixCase{"C.UTF-8", "C", std::nullopt},
                    PosixCase{"POSIX", "POSIX", std::nullopt}, PosixCase{"", "C", std::nullopt},
                    PosixCase{".UTF-8", "C", std::nullopt}, PosixCase{"@x", "C", std::nullopt},
                    PosixCase{"en_", "en_", std::nullopt},
                    PosixCase{"en_USA", "en_USA", std::nullopt},
                    // Not text: made valid, never passed on as raw bytes.
                    PosixCase{"k\xFFo_KR", "k\xEF\xBF\xBDo_KR", "KR"}),
    nimbrel::test::CaseIndexName{});

// Sets the three variables for one test and puts the process's own values back afterwards.
class LocaleEnvironment : public testing::Test {
  protected:
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (std::size_t i = 0; i < 3; ++i) {
            const char* value = std::getenv(kVariables[i]);
            // Copied into a string because later setenv calls may invalidate the pointer from
            // getenv. Null is kept as nullopt so that TearDown unsets the variable instead of
            // leaving it empty.
            saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < 3; ++i) {
            set(kVariables[i], saved_[i]);
        }
    }
    // nullopt removes the variable, while "" leaves it set but empty; the tests need both states.
    static void set(const char* variable, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(variable, value->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }
    static void setAll(std::optional<std::string> all, std::optional<std::string> messages,
                       std::optional<std::string> lang) {
        set("LC_ALL", all);
        set("LC_MESSAGES", messages);
        set("LANG", lang);
    }

  private:
    // Parallel to kVariables by index; the loops in SetUp and TearDown rely on both having three
    // entries.
    std::optional<std::string> saved_[3];
};

TEST_F(LocaleEnvironment, FirstNonEmptyOfLcAllLcMessagesLang) {
    setAll("ko_KR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8");
    EXPECT_EQ(LocaleInfo::current().identifier, "ko_KR");

    // A variable that is set but empty is passed over just like an unset one.
    setAll("", "en_US.UTF-8", "de_DE.UTF-8");
    EXPECT_EQ(LocaleInfo::current().identifier, "en_US");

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

    setAll("", "", "");
    EXPECT_EQ(LocaleInfo::current().identifier, "C");
}

}  // namespace
}  // namespace nimbrel
