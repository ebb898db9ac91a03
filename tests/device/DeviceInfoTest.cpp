/*
 * Checks how a device description is collected from the system, put on the wire and read back. The
 * JSON tests start from one fixed sample and follow two forms of it: toDictionary, with the
 * service's own key names, and encode with decodeDeviceInfo, which use the field names. The decode
 * table breaks one key of a good form per failing row and expects the error to name that key. The
 * collect tests take their expected values from uname and set the locale themselves, so they hold
 * on different machines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/utsname.h>

#include "device/DeviceInfo.hpp"
#include "support/Oracles.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel {
namespace {

using test::decodeDeviceInfo;
using test::encode;

// The seven values all differ, so two keys that carried each other's value would fail the wire
// test.
DeviceInfo sample() {
    DeviceInfo info;
    info.os = "iOS";
    info.osVersion = "6.1.0-18-amd64";
    info.model = "x86_64";
    info.screenWidth = 1170;
    info.screenHeight = 2532;
    info.language = "ko_KR";
    info.country = "KR";
    return info;
}

// Comparing whole sets finds a key too many as well as one missing, and leaves the order of the
// keys free.
std::set<std::string> keysOf(const boost::json::object& object) {
    std::set<std::string> keys;
    for (const auto& member : object) {
        keys.emplace(member.key());
    }
    return keys;
}

TEST(DeviceInfoWire, HasExactlyTheSevenKeysWithJsonTypes) {
    auto wire = sample().toDictionary();
    EXPECT_EQ(keysOf(wire),
              (std::set<std::string>{"os", "os_version", "device_model", "screen_width",
                                     "screen_height", "language", "country"}));
    EXPECT_EQ(wire.at("os"), "iOS");
    EXPECT_EQ(wire.at("os_version"), "6.1.0-18-amd64");
    EXPECT_EQ(wire.at("device_model"), "x86_64");
    EXPECT_EQ(wire.at("language"), "ko_KR");
    EXPECT_EQ(wire.at("country"), "KR");
    // Numbers on the wire, not strings.
    EXPECT_TRUE(wire.at("screen_width").is_int64());
    EXPECT_EQ(wire.at("screen_width").as_int64(), 1170);
    EXPECT_EQ(wire.at("screen_height").as_int64(), 2532);
    // In the text a string would stand in quotes and a double in exponent form, so the bare digits
    // prove an integer there too.
    EXPECT_EQ(boost::json::serialize(wire.at("screen_height")), "2532");

    // An empty model is sent, not left out.
    DeviceInfo noModel = sample();
    noModel.model.clear();
    EXPECT_EQ(noModel.toDictionary().at("device_model"), "");
}

TEST(DeviceInfoKeyed, RoundTripsThroughJsonTextUnderTheFieldNames) {
    auto keyed = encode(sample());
    EXPECT_EQ(keysOf(keyed), (std::set<std::string>{"os", "osVersion", "model", "screenWidth",
                                                    "screenHeight", "language", "country"}));
    // Going through text, not just the object in memory, shows that the number types survive a
    // parse.
    auto reread = boost::json::parse(boost::json::serialize(keyed));
    std::error_code error;
    auto decoded = decodeDeviceInfo(reread, error);
    ASSERT_TRUE(decoded) << error.message();
    EXPECT_FALSE(error);
    // Compared through the wire form, which holds all seven values, so one comparison covers the
    // whole description.
    EXPECT_EQ(decoded->toDictionary(), sample().toDictionary());
}

// One edit to a good keyed form and its outcome. keyInMessage is read only when succeeds is false.
struct DecodeCase {
    const char* name;
    std::function<void(boost::json::object&)> change;
    bool succeeds;
    const char* keyInMessage;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const DecodeCase& row, std::ostream* out) {
    *out << row.name;
}

class DeviceInfoDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(DeviceInfoDecode, NeedsEveryKeyWithItsTypeAndIgnoresOthers) {
    const auto& c = GetParam();
    auto keyed = encode(sample());
    c.change(keyed);
    std::error_code error;
    auto decoded = decodeDeviceInfo(keyed, error);
    EXPECT_EQ(decoded.has_value(), c.succeeds) << c.name;
    // The error has to agree with the result: clear when a value came back, set when none did.
    EXPECT_EQ(static_cast<bool>(error), !c.succeeds) << c.name;
    if (!c.succeeds) {
        EXPECT_NE(error.message().find(c.keyInMessage), std::string::npos) << error.message();
    }
}

// A number counts by its value: 1170.0 is whole and passes, 1170.5 would lose its half and fails.
// The largest uint64, 18446744073709551615, is beyond int64's 9223372036854775807 and is refused,
// not wrapped to -1. A null is refused like a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfoDecode,
    testing::Values(
        DecodeCase{"extra key", [](auto& o) { o["extra"] = 1; }, true, ""},
        DecodeCase{"whole double", [](auto& o) { o["screenWidth"] = 1170.0; }, true, ""},
        DecodeCase{"missing country", [](auto& o) { o.erase("country"); }, false, "country"},
        DecodeCase{"missing os", [](auto& o) { o.erase("os"); }, false, "os"},
        DecodeCase{"width as text", [](auto& o) { o["screenWidth"] = "1170"; }, false,
                   "screenWidth"},
        DecodeCase{"fractional width", [](auto& o) { o["screenWidth"] = 1170.5; }, false,
                   "screenWidth"},
        DecodeCase{"height beyond int64",
                   [](auto& o) { o["screenHeight"] = std::numeric_limits<std::uint64_t>::max(); },
                   false, "screenHeight"},
        DecodeCase{"model as number", [](auto& o) { o["model"] = 5; }, false, "model"},
        DecodeCase{"language null", [](auto& o) { o["language"] = nullptr; }, false, "language"}),
    nimbrel::test::RowName{});

// The table's tests register as Cases/DeviceInfoDecode, so this plain test can use the name
// without mixing fixtures in one suite. An array has no key to name, so the message need only not
// be empty.
TEST(DeviceInfoDecode, RefusesAFormThatIsNotAnObject) {
    std::error_code error;
    EXPECT_FALSE(decodeDeviceInfo(boost::json::parse("[1,2]"), error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(error.message().empty());
}

struct ScreenCase {
    const char* name;
    double native;
    std::int64_t expected;
};

// gtest finds this by the argument's type, so it must stay in the same namespace as ScreenCase.
void PrintTo(const ScreenCase& row, std::ostream* out) {
    *out << row.name;
}

class DeviceInfoScreen : public testing::TestWithParam<ScreenCase> {};

TEST_P(DeviceInfoScreen, CutsTowardZeroAndTurnsNonSizesIntoZero) {
    const auto& c = GetParam();
    // The height stays an ordinary 10 throughout, so a width that is no size must not spoil it.
    auto info = DeviceInfo::collect(c.native, 10.0);
    EXPECT_EQ(info.screenWidth, c.expected) << c.native;
    EXPECT_EQ(info.screenHeight, 10);
}

// Cutting toward zero turns -99.5 into -99, where rounding down would give -100. The int64 limits
// are uneven: 2^63 is one more than the largest value and becomes 0, while -2^63 is exactly the
// smallest and is kept. Casting a double outside that range is undefined in C++, so the range must
// be checked before the cast.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfoScreen,
    testing::Values(
        ScreenCase{"whole", 1170.0, 1170}, ScreenCase{"a half", 99.5, 99},
        ScreenCase{"almost the next", 99.999, 99}, ScreenCase{"negative half", -99.5, -99},
        ScreenCase{"zero", 0.0, 0}, ScreenCase{"NaN", std::nan(""), 0},
        ScreenCase{"infinity", std::numeric_limits<double>::infinity(), 0},
        ScreenCase{"minus infinity", -std::numeric_limits<double>::infinity(), 0},
        ScreenCase{"far beyond int64", 1e300, 0}, ScreenCase{"two to the 63", 0x1p63, 0},
        ScreenCase{"minus two to the 63", -0x1p63, std::numeric_limits<std::int64_t>::min()}),
    nimbrel::test::RowName{});

TEST(DeviceInfoCollect, ReadsTheRunningSystem) {
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);

    test::ScopedEnv env;
    // LC_ALL outranks LANG and the other LC_ variables, so the machine's own locale does not
    // decide the result. The second collect must read the environment again to see "C".
    env.set("LC_ALL", "ko_KR.UTF-8");
    auto korean = DeviceInfo::collect(0, 0);
    env.set("LC_ALL", "C");
    auto plain = DeviceInfo::collect(0, 0);

    EXPECT_EQ(korean.os, "iOS");
    EXPECT_EQ(korean.osVersion, system.release);
    EXPECT_EQ(korean.model, system.machine);
    EXPECT_EQ(korean.language, "ko_KR");  // the whole identifier, region included
    EXPECT_EQ(korean.country, "KR");
    EXPECT_EQ(plain.language, "C");
    // "C" has no region part to take a country from, hence the fixed word.
    EXPECT_EQ(plain.country, "Unknown");
}

// The host may name the platform; what it leaves empty keeps the default, so nothing the
// service sees changes unless the host says so.
TEST(DeviceInfoCollect, TakesTheHostsPlatformNamesWhereItGivesThem) {
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    struct Case {
        const char* why;
        std::string osName, osVersion, model;
        std::string os, wantVersion, wantModel;
    };
    // Each name falls back by itself: with only the os given, version and model still come from
    // uname. The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are
    // EF BF BD. Both escapes end at the n, which is no hex digit.
    const std::vector<Case> cases = {
        {"nothing named", "", "", "", "iOS", system.release, system.machine},
        {"a desktop", "Linux", "Debian 12", "ThinkPad X1", "Linux", "Debian 12", "ThinkPad X1"},
        {"only the os", "Windows", "", "", "Windows", system.release, system.machine},
        {"invalid UTF-8 repaired", "Li\xffnux", "", "", "Li\xEF\xBF\xBDnux", system.release,
         system.machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        HostDescription host;
        // The half pixel shows that sizes from a host description are cut as in the two-number
        // form: 2560.5 gives 2560.
        host.screenWidth = 2560.5;
        host.screenHeight = 1440;
        host.osName = c.osName;
        host.osVersion = c.osVersion;
        host.model = c.model;
        auto info = DeviceInfo::collect(host);
        EXPECT_EQ(info.os, c.os);
        EXPECT_EQ(info.osVersion, c.wantVersion);
        EXPECT_EQ(info.model, c.wantModel);
        EXPECT_EQ(info.screenWidth, 2560);
        EXPECT_EQ(info.screenHeight, 1440);
    }
}

}  // namespace
}  // namespace nimbrel
