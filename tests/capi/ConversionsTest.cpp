// The C interface's conversions between C values and the facade's C++ ones. The whole story
// through the C interface, against the emulator, is story.c and story.py (run_story.py).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/error.hpp>

#include "capi/Conversions.hpp"
#include "links/ServiceAnswer.hpp"
#include "net/NetworkClient.hpp"
#include "nimbrel/nimbrel.h"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"

using namespace std::string_literals;

namespace nimbrel::capi {
namespace {

// One row of the table for text(), and the pattern the other tables follow: a row type, a
// PrintTo() that shows its name, a fixture class, one TEST_P body and an instantiation that lists
// the rows. A new case is a new row; the body stays as it is. `expected` is a std::string, not a C
// string, so that it can hold a NUL.
struct TextCase {
    const char* name;
    const char* data;
    std::size_t length;
    std::string expected;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const TextCase& row, std::ostream* out) {
    *out << row.name;
}

class CApiText : public testing::TestWithParam<TextCase> {};

// The result is copied into a std::string first, so the comparison covers length and bytes,
// including any after an embedded NUL.
TEST_P(CApiText, ReadsExactlyTheBytesTheLengthNames) {
    const auto& c = GetParam();
    EXPECT_EQ(std::string(text(c.data, c.length)), c.expected);
}

// A null pointer reads as empty whatever length comes with it, so the 5 beside nullptr must not be
// followed. The same bytes a, NUL, b give three bytes with length 3 but just "a" with
// NIMBREL_NUL_TERMINATED. The `s` suffix on the expected value matters: without it the literal
// would end at its first NUL. Hangul's length counts bytes, three for this one syllable.
INSTANTIATE_TEST_SUITE_P(
    Cases, CApiText,
    testing::Values(TextCase{"null", nullptr, 0, ""},
                    TextCase{"null with a length", nullptr, 5, ""},
                    TextCase{"null NUL terminated", nullptr, NIMBREL_NUL_TERMINATED, ""},
                    TextCase{"NUL terminated", "abc", NIMBREL_NUL_TERMINATED, "abc"},
                    TextCase{"a prefix of a longer buffer", "abcdef", 3, "abc"},
                    // A NUL inside is a byte like any other.
                    TextCase{"NUL inside", "a\0b", 3, "a\0b"s},
                    TextCase{"NUL inside but NUL terminated", "a\0b", NIMBREL_NUL_TERMINATED, "a"},
                    TextCase{"zero length", "x", 0, ""},
                    TextCase{"Hangul", "\xED\x95\x9C", 3, "\xED\x95\x9C"}),
    test::RowName{});

// Here a null pointer and an empty string must stay distinct: null gives nullopt even with a
// length of 3, while "" with length 0 gives a present, empty string. The third check shows that
// the length cuts a longer buffer: 6 of "springtime" is "spring".
TEST(CApiText, NullIsAbsentWhereAbsenceMeansSomething) {
    EXPECT_EQ(optionalText(nullptr, 3), std::nullopt);
    EXPECT_EQ(optionalText("", 0), std::optional<std::string>(""));
    EXPECT_EQ(optionalText("springtime", 6), std::optional<std::string>("spring"));
}

TEST(CApiStringMap, NullIsNoDataAndALaterKeyReplacesAnEarlierOne) {
    // Keys and values each carry their own length, so both ways of giving one are mixed here.
    // "sizeXL" cut to 4 is "size", and "reddish" cut to 3 is "red". The two "color" keys, one
    // NUL-terminated and one of length 5, must count as the same key for the second to replace the
    // first.
    const nimbrel_key_value pairs[] = {
        {"color", NIMBREL_NUL_TERMINATED, "blue", NIMBREL_NUL_TERMINATED},
        {"sizeXL", 4, "L", 1},
        {"color", 5, "reddish", 3},
        {nullptr, 0, nullptr, 0},  // the empty key, with the empty value
    };
    // The pointer decides absence and the count decides size: null with a count of 3 is no data at
    // all, while a real array with a count of 0 is data that happens to be empty.
    EXPECT_EQ(stringMap(nullptr, 3), std::nullopt);
    EXPECT_EQ(stringMap(pairs, 0), std::optional<NimbrelSDK::StringMap>(NimbrelSDK::StringMap{}));
    // Four pairs make three entries, because "red" took the place of "blue". The null key with its
    // null value remains as an entry of two empty strings.
    EXPECT_EQ(stringMap(pairs, 4), std::optional<NimbrelSDK::StringMap>(NimbrelSDK::StringMap{
                                       {"color", "red"}, {"size", "L"}, {"", ""}}));
}

// A row for packedEvent(). `buffer` is a std::string because the packed form separates its strings
// with NULs, which a C string could not carry past the first one.
struct PackedCase {
    const char* name;
    std::string buffer;
    std::size_t pairCount;
    std::optional<PackedEvent> expected;  // none: refused
};

void PrintTo(const PackedCase& row, std::ostream* out) {
    *out << row.name;
}

// Builds an expected event from a literal. The conversion to string_view stops at the first NUL,
// which is enough here since none of the expected names contains one.
PackedEvent event(std::string_view name, std::optional<NimbrelSDK::StringMap> data) {
    return PackedEvent{name, std::move(data)};
}

class CApiPackedEvent : public testing::TestWithParam<PackedCase> {};

// The ASSERT on has_value() comes first so that the contents are compared only when both sides
// have them; a refused buffer ends with that check.
TEST_P(CApiPackedEvent, SplitsTheNameKeysAndValuesOrRefusesTheBuffer) {
    const auto& c = GetParam();
    const auto parsed = packedEvent(c.buffer, c.pairCount);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->name, c.expected->name);
        EXPECT_EQ(parsed->data, c.expected->data);
    }
}

// The layout is the name, then the keys, then the values, with a NUL between neighbours and none
// needed after the last. So n pairs need exactly 2n NULs: "purchase" with two pairs holds four,
// and any other number is refused. With no pairs the data is nullopt, not an empty map. The
// "purchase" literal is broken before 42 because "\042" would be read as one octal escape. In the
// last row the count is 2^63 + 1 where size_t has 64 bits, and its double wraps to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CApiPackedEvent,
    testing::Values(
        PackedCase{"a name alone", "viewed", 0, event("viewed", std::nullopt)},
        PackedCase{"keys then values",
                   "purchase\0sku\0price\0"
                   "42\0"
                   "9.99"s,
                   2, event("purchase", NimbrelSDK::StringMap{{"sku", "42"}, {"price", "9.99"}})},
        PackedCase{"empty strings", "\0\0"s, 1, event("", NimbrelSDK::StringMap{{"", ""}})},
        PackedCase{"a later key replaces an earlier one", "e\0k\0k\0first\0second"s, 2,
                   event("e", NimbrelSDK::StringMap{{"k", "second"}})},
        // Repaired where every recording's strings are, as nimbrel_track's.
        PackedCase{"not UTF-8, as given", "\xff\0k\0\xc3"s, 1,
                   event("\xff", NimbrelSDK::StringMap{{"k", "\xc3"}})},
        PackedCase{"the empty buffer is an empty name", "", 0, event("", std::nullopt)},
        PackedCase{"the empty buffer with a pair", "", 1, std::nullopt},
        PackedCase{"a key without its value", "e\0k"s, 1, std::nullopt},
        PackedCase{"fewer strings than the pairs", "e\0k\0v"s, 2, std::nullopt},
        PackedCase{"more strings than the pairs", "e\0k\0v\0x"s, 1, std::nullopt},
        PackedCase{"a NUL inside a name without data", "a\0b"s, 0, std::nullopt},
        // Twice this count wraps around to 2, the NULs this buffer holds.
        PackedCase{"a count whose double wraps around", "e\0k\0v"s, SIZE_MAX / 2 + 2,
                   std::nullopt}),
    test::RowName{});

// What nimbrel_track_packed() returns and writes: a buffer it takes goes on as nimbrel_track()'s
// call (here the unconfigured library's line), one it refuses says so by its result alone.
TEST(CApiPackedEvent, TheCFunctionRefusesABufferByItsResultAndIsOtherwiseNimbrelTrack) {
    // This line is the test's evidence that a call got as far as tracking: the library is not
    // configured here, so an accepted event ends in this error. The test therefore depends on
    // nothing in the process having configured the library before it runs.
    const std::vector<std::string> notConfigured{"[Nimbrel] ERROR: SDK가 초기화되지 않았습니다"};
    // The literal is split so that the NUL and the digits 42 are not read as the octal escape
    // "\042". The whole is 15 bytes: "purchase" and its NUL take 9, "sku" and its NUL take 4, and
    // the value takes 2. The shortened lengths in the rows below are counted from this.
    const std::string buffer =
        "purchase\0sku\0"
        "42"s;
    const int size = static_cast<int>(buffer.size());
    // The call is kept as a function so that it runs inside the loop, under that row's own line
    // capture, and not while the table is being built.
    struct Row {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // A length of 13 stops just after the second NUL, so one pair still finds its two separators
    // and the value is empty: taken. A length of 11 stops after "sk", which leaves one NUL and no
    // value: refused. A count of 3 would need six NULs where the buffer has two. The sizes are
    // plain ints in the C call, so negative ones can arrive and must be refused too.
    const Row rows[] = {
        {"taken", [&] { return nimbrel_track_packed(buffer.data(), size, 1); }, 1},
        {"NULL, as an empty name", [] { return nimbrel_track_packed(nullptr, 5, 0); }, 1},
        {"NULL with a pair", [] { return nimbrel_track_packed(nullptr, 0, 1); }, 0},
        {"a length that ends before the value: empty",
         [&] { return nimbrel_track_packed(buffer.data(), 13, 1); }, 1},
        {"a length that ends inside the key: no value",
         [&] { return nimbrel_track_packed(buffer.data(), 11, 1); }, 0},
        {"fewer pairs than the count", [&] { return nimbrel_track_packed(buffer.data(), size, 3); },
         0},
        {"a negative length", [&] { return nimbrel_track_packed(buffer.data(), -1, 1); }, 0},
        {"a negative count", [&] { return nimbrel_track_packed(buffer.data(), size, -1); }, 0},
    };
    {
        // Sets the reference before the rows run: nimbrel_track() itself must write this line, or
        // matching against it would prove nothing. The block ends this capture before the loop
        // starts its own.
        test::LineCapture lines;
        nimbrel_track("viewed", 6, nullptr, 0);
        ASSERT_EQ(lines.lines(), notConfigured) << "nimbrel_track's own";
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LineCapture lines;
        EXPECT_EQ(row.call(), row.result);
        // Result and output must agree: 1 comes with the line that tracking writes, 0 with no line
        // at all, so a caller learns of a refusal from the return value alone.
        EXPECT_EQ(lines.lines(), row.result ? notConfigured : std::vector<std::string>{});
    }
}

TEST(CApiHost, TheInitializerSetsTheSizeAndEveryDefault) {
    const nimbrel_host fromMacro = NIMBREL_HOST_INIT;
    nimbrel_host fromFunction;
    // Fills the struct with a non-zero pattern first, so that a member nimbrel_host_init() forgot
    // to set would keep 0xA5 bytes and show up in the memcmp below.
    std::memset(&fromFunction, 0xA5, sizeof fromFunction);
    nimbrel_host_init(&fromFunction);
    EXPECT_EQ(fromMacro.struct_size, sizeof(nimbrel_host));
    // Compares whole objects byte by byte, so the macro and the function have to be changed
    // together when a member is added or its default changes.
    EXPECT_EQ(std::memcmp(&fromMacro, &fromFunction, sizeof fromMacro), 0);
    EXPECT_NO_THROW(nimbrel_host_init(nullptr));

    // The defaults must also survive the conversion: a host that sets nothing gets no dispatcher,
    // no log handler, empty strings and zero screen sizes, with the same minimum level as a
    // default HostDescription.
    HostDescription description = hostDescription(fromFunction);
    HostDescription defaults;
    EXPECT_FALSE(description.mainThreadDispatcher);
    EXPECT_FALSE(description.logHandler);
    EXPECT_EQ(description.minimumLogLevel, defaults.minimumLogLevel);
    EXPECT_EQ(description.storePath, "");
    EXPECT_EQ(description.screenWidth, 0);
    EXPECT_EQ(description.screenHeight, 0);
    EXPECT_EQ(description.osName, "");
    EXPECT_EQ(description.osVersion, "");
    EXPECT_EQ(description.model, "");
    EXPECT_EQ(description.serviceBaseURL, "");
    EXPECT_EQ(description.caCertificatesPath, "");
}

// What the C host's callbacks saw.
struct Seen {
    // Steps are kept as raw pointers because the host decides when each is run or discarded; the
    // test plays that host.
    std::vector<nimbrel_step*> steps;
    std::vector<std::pair<int, std::string>> lines;
    // Turns false at the first line without a NUL after its last byte and stays false, so one
    // check at the end covers all the lines received.
    bool lineTerminated = true;
};

TEST(CApiHost, TheCallbacksReachTheCFunctionsWithTheirUserData) {
    Seen seen;
    nimbrel_host host = NIMBREL_HOST_INIT;
    // A lambda without captures converts to the C function pointer the struct wants. State can
    // therefore reach it only through the user data pointer, which is what this test follows.
    host.dispatch = [](void* userData, nimbrel_step* step) {
        static_cast<Seen*>(userData)->steps.push_back(step);
    };
    host.dispatch_user_data = &seen;
    host.log_handler = [](void* userData, int level, const char* line, std::size_t length) {
        auto* s = static_cast<Seen*>(userData);
        s->lines.emplace_back(level, std::string(line, length));
        // Reads one byte past the given length. That is allowed only because the C interface
        // promises a terminator there, so this line checks the promise by relying on it.
        s->lineTerminated = s->lineTerminated && line[length] == '\0';
    };
    host.log_user_data = &seen;
    host.minimum_log_level = NIMBREL_LOG_ERROR;
    host.store_path = "/tmp/store.sqlite-and-more";
    // 17 is the length of "/tmp/store.sqlite", so "-and-more" must be left out. The certificate
    // path's 19 takes in the space after "roots.pem", which shows that the text is cut by length
    // and not trimmed.
    host.store_path_length = 17;
    host.screen_width = 1170;
    host.screen_height = 2532;
    host.os_name = "Linux";
    host.os_name_length = NIMBREL_NUL_TERMINATED;
    host.os_version = "6.1";
    host.os_version_length = 3;
    host.model = "x86_64";
    host.model_length = NIMBREL_NUL_TERMINATED;
    host.service_base_url = "http://127.0.0.1:8080";
    host.service_base_url_length = NIMBREL_NUL_TERMINATED;
    host.ca_certificates_path = "/opt/app/roots.pem and more";
    host.ca_certificates_path_length = 19;

    HostDescription description = hostDescription(host);
    EXPECT_EQ(description.storePath, "/tmp/store.sqlite");
    EXPECT_EQ(description.caCertificatesPath, "/opt/app/roots.pem ");
    EXPECT_EQ(description.screenWidth, 1170);
    EXPECT_EQ(description.screenHeight, 2532);
    EXPECT_EQ(description.minimumLogLevel, LogLevel::error);
    EXPECT_EQ(description.osName, "Linux");
    EXPECT_EQ(description.osVersion, "6.1");
    EXPECT_EQ(description.model, "x86_64");
    EXPECT_EQ(description.serviceBaseURL, "http://127.0.0.1:8080");

    // A step handed to the dispatcher runs when the host runs it, once.
    int ran = 0;
    ASSERT_TRUE(description.mainThreadDispatcher);
    description.mainThreadDispatcher([&] { ++ran; });
    ASSERT_EQ(seen.steps.size(), 1u);
    // Still zero: the dispatcher has only passed the step to the host's function, which stored it.
    // The work must wait for nimbrel_step_run().
    EXPECT_EQ(ran, 0);
    nimbrel_step_run(seen.steps[0]);
    EXPECT_EQ(ran, 1);

    // A line out of a longer buffer arrives NUL-terminated, with its level.
    ASSERT_TRUE(description.logHandler);
    const std::string buffer = "[Nimbrel] ERROR: 서버 오류 and what follows";
    // The view ends in the middle of `buffer`, where the next byte is not a NUL. lineTerminated
    // can stay true only if the handler is given a terminated copy and not a pointer into this
    // buffer.
    description.logHandler(LogLevel::error, std::string_view(buffer).substr(0, 29));
    description.logHandler(LogLevel::info, "[Nimbrel] URL 수신: Ab3");
    ASSERT_EQ(seen.lines.size(), 2u);
    // Adding 0 turns the level constant into a plain int, so that make_pair gives the same pair
    // type as the elements of Seen::lines.
    EXPECT_EQ(seen.lines[0], std::make_pair(NIMBREL_LOG_ERROR + 0, buffer.substr(0, 29)));
    EXPECT_EQ(seen.lines[1], std::make_pair(NIMBREL_LOG_INFO + 0, "[Nimbrel] URL 수신: Ab3"s));
    EXPECT_TRUE(seen.lineTerminated);
}

// A caller built against an older header hands a shorter struct; one built against a newer
// header a longer one. Each member is read only when the caller's size covers it.
TEST(CApiHost, OnlyTheMembersTheCallersSizeCoversAreRead) {
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.store_path = "/tmp/store.sqlite";
    host.store_path_length = NIMBREL_NUL_TERMINATED;
    host.screen_width = 1170;
    host.minimum_log_level = NIMBREL_LOG_ERROR;
    host.service_base_url = "http://127.0.0.1:8080";
    host.service_base_url_length = NIMBREL_NUL_TERMINATED;

    // The size now stops where screen_width begins. The store path and its length lie before that
    // point and are read; the width, the level and the service URL were set above but lie past it,
    // so they come out as defaults.
    host.struct_size = offsetof(nimbrel_host, screen_width);  // ends before the screen
    HostDescription older = hostDescription(host);
    EXPECT_EQ(older.storePath, "/tmp/store.sqlite");
    EXPECT_EQ(older.screenWidth, 0);
    EXPECT_EQ(older.minimumLogLevel, LogLevel::info);
    EXPECT_EQ(older.serviceBaseURL, "");

    host.struct_size = sizeof(nimbrel_host);
    EXPECT_EQ(hostDescription(host).serviceBaseURL, "http://127.0.0.1:8080");

    // A newer caller's members past ours are not read (they lie beyond this struct).
    struct Newer {
        // `known` is the first member, so a reference to it looks like the start of a larger
        // struct, just as a newer caller's would. The size set below is larger than
        // sizeof(nimbrel_host) and must be accepted, with reading confined to the members known
        // here.
        nimbrel_host known;
        const char* later;
    } newer{host, "unknown to this library"};
    newer.known.struct_size = sizeof newer;
    HostDescription described = hostDescription(newer.known);
    EXPECT_EQ(described.screenWidth, 1170);
    EXPECT_EQ(described.serviceBaseURL, "http://127.0.0.1:8080");
}

// Every size from the first member's end to the whole struct: a member is read only when the
// size covers it whole, and a pointer only together with the length or the user data that goes
// with it. A size that ends inside a length would otherwise read its first bytes over the
// default: a NIMBREL_NUL_TERMINATED cut to 0xFFFFFF, and 16 MiB read past the string.
TEST(CApiHost, ASizeThatEndsInsideAMemberLeavesItAtItsDefault) {
    int userData = 0;
    nimbrel_host host = NIMBREL_HOST_INIT;
    // The sweep below only converts the struct and looks at the result, so neither callback is
    // called. They are set, with user data, so that their presence can be seen in the description.
    host.dispatch = [](void*, nimbrel_step* step) { nimbrel_step_discard(step); };
    host.dispatch_user_data = &userData;
    host.store_path = "/tmp/store.sqlite";
    host.store_path_length = NIMBREL_NUL_TERMINATED;
    host.screen_width = 1170;
    host.screen_height = 2532;
    host.log_handler = [](void*, int, const char*, std::size_t) {};
    host.log_user_data = &userData;
    host.minimum_log_level = NIMBREL_LOG_ERROR;
    host.os_name = "Linux";
    host.os_name_length = NIMBREL_NUL_TERMINATED;
    host.os_version = "6.1";
    host.os_version_length = NIMBREL_NUL_TERMINATED;
    host.model = "x86_64";
    host.model_length = NIMBREL_NUL_TERMINATED;
    host.service_base_url = "http://127.0.0.1:8080";
    host.service_base_url_length = NIMBREL_NUL_TERMINATED;
    host.single_instance = 1;
    host.ca_certificates_path = "/etc/ca.pem";
    host.ca_certificates_path_length = NIMBREL_NUL_TERMINATED;

// The offset just past a member, computed from the real layout, so the expectations follow the
// struct if padding or type sizes differ between platforms.
#define NIMBREL_END_OF(member) (offsetof(nimbrel_host, member) + sizeof(nimbrel_host::member))
    // Goes up one byte at a time so that sizes ending inside a member are tried as well as those
    // ending on a boundary. One byte short of the end of screen_width must still give 0; at its
    // end, 1170.
    for (std::size_t size = sizeof(std::size_t); size <= sizeof host; ++size) {
        host.struct_size = size;
        const HostDescription d = hostDescription(host);
        // A member counts as given once its last byte lies within the size. For pairs, the
        // expectations pass the end of the second half (a length or the user data), so a pointer
        // whose partner is cut off is treated as not given.
        auto covers = [&](std::size_t end) { return end <= size; };
        auto given = [&](std::size_t end, const char* value) {
            return covers(end) ? std::string(value) : std::string();
        };
        SCOPED_TRACE("struct_size " + std::to_string(size));
        EXPECT_EQ(static_cast<bool>(d.mainThreadDispatcher),
                  covers(NIMBREL_END_OF(dispatch_user_data)));
        EXPECT_EQ(d.storePath, given(NIMBREL_END_OF(store_path_length), "/tmp/store.sqlite"));
        EXPECT_EQ(d.screenWidth, covers(NIMBREL_END_OF(screen_width)) ? 1170 : 0);
        EXPECT_EQ(d.screenHeight, covers(NIMBREL_END_OF(screen_height)) ? 2532 : 0);
        EXPECT_EQ(static_cast<bool>(d.logHandler), covers(NIMBREL_END_OF(log_user_data)));
        EXPECT_EQ(d.minimumLogLevel,
                  covers(NIMBREL_END_OF(minimum_log_level)) ? LogLevel::error : LogLevel::info);
        EXPECT_EQ(d.osName, given(NIMBREL_END_OF(os_name_length), "Linux"));
        EXPECT_EQ(d.osVersion, given(NIMBREL_END_OF(os_version_length), "6.1"));
        EXPECT_EQ(d.model, given(NIMBREL_END_OF(model_length), "x86_64"));
        EXPECT_EQ(d.serviceBaseURL,
                  given(NIMBREL_END_OF(service_base_url_length), "http://127.0.0.1:8080"));
        EXPECT_EQ(d.singleInstance, covers(NIMBREL_END_OF(single_instance)));
        EXPECT_EQ(d.caCertificatesPath,
                  given(NIMBREL_END_OF(ca_certificates_path_length), "/etc/ca.pem"));
    }
#undef NIMBREL_END_OF
}

// A program built against release 1.0's header (no struct_size) reaches the library through
// nimbrel_describe_host@NIMBREL_1.0, which reads that layout.
TEST(CApiHost, ARelease1_0DescriptionKeepsEveryMember) {
    // Value-initialised, so whatever is not set below is null or zero. The OS version is left that
    // way on purpose for the check that it arrives as an empty string.
    nimbrel_host_1_0 old{};
    int userData = 0;
    old.dispatch = [](void*, nimbrel_step* step) { nimbrel_step_discard(step); };
    old.dispatch_user_data = &userData;
    old.store_path = "/tmp/old.sqlite";
    old.store_path_length = NIMBREL_NUL_TERMINATED;
    old.screen_width = 640;
    old.screen_height = 480;
    old.minimum_log_level = NIMBREL_LOG_ERROR;
    old.os_name = "Linux";
    old.os_name_length = 5;
    old.model = "arm64";
    old.model_length = NIMBREL_NUL_TERMINATED;
    old.service_base_url = "http://127.0.0.1:8080";
    old.service_base_url_length = NIMBREL_NUL_TERMINATED;

    const nimbrel_host host = fromRelease1_0(old);
    // The converted struct claims a size that ends with the service URL's length, the last member
    // the old layout can supply. hostDescription() then leaves anything beyond it at its default,
    // by the same size rule the tests above check.
    EXPECT_EQ(host.struct_size, offsetof(nimbrel_host, service_base_url_length) + sizeof(size_t));
    EXPECT_EQ(host.dispatch, old.dispatch);
    EXPECT_EQ(host.dispatch_user_data, &userData);
    const HostDescription description = hostDescription(host);
    EXPECT_TRUE(description.mainThreadDispatcher);
    EXPECT_EQ(description.storePath, "/tmp/old.sqlite");
    EXPECT_EQ(description.screenWidth, 640);
    EXPECT_EQ(description.screenHeight, 480);
    EXPECT_EQ(description.minimumLogLevel, LogLevel::error);
    EXPECT_EQ(description.osName, "Linux");
    EXPECT_EQ(description.osVersion, "");
    EXPECT_EQ(description.model, "arm64");
    EXPECT_EQ(description.serviceBaseURL, "http://127.0.0.1:8080");
}

// Clearing a struct with memset is a common C habit, but it leaves struct_size at 0, which covers
// no member. The service URL set here would be silently ignored, so the call returns 0 and writes
// a line naming the two proper initialisers.
TEST(CApiHost, AZeroedStructIsRefusedWithOneLine) {
    test::LineCapture lines;
    nimbrel_host zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    zeroed.service_base_url = "http://127.0.0.1:9";
    zeroed.service_base_url_length = NIMBREL_NUL_TERMINATED;
    EXPECT_EQ(nimbrel_describe_host(&zeroed), 0);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 "[Nimbrel] ERROR: nimbrel_host의 struct_size가 0입니다: "
                                 "NIMBREL_HOST_INIT 또는 nimbrel_host_init()으로 초기화하세요"});
}

// A dispatcher that will not run a step discards it: the step's own work (the application's
// callback) never runs, what the library attached to its end does, once, and the step is freed
// (the sanitizer builds would report it otherwise).
TEST(CApiHost, ADiscardedStepRunsWhatFollowsItAndIsFreed) {
    std::vector<nimbrel_step*> steps;
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.dispatch = [](void* userData, nimbrel_step* step) {
        static_cast<std::vector<nimbrel_step*>*>(userData)->push_back(step);
    };
    host.dispatch_user_data = &steps;
    HostDescription description = hostDescription(host);

    int callbacks = 0;
    int afterwards = 0;
    {
        // As the library's deliveries are built: the "afterwards" part runs when the step is
        // destroyed, whether or not it ran.
        auto after = std::shared_ptr<void>(nullptr, [&](void*) { ++afterwards; });
        // The lambda takes its own copy of `after`, and the local one goes at the end of this
        // block. From then on the step is the sole owner, so the deleter runs exactly when the
        // step's function is destroyed. A shared_ptr built with a deleter calls it even though the
        // pointer is null.
        description.mainThreadDispatcher([&callbacks, after] { ++callbacks; });
    }
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(afterwards, 0);
    // Destroys the function without calling it: callbacks stays 0 while afterwards becomes 1. Work
    // that must happen even when the host drops a step therefore belongs in such an owned object,
    // not in the body.
    nimbrel_step_discard(steps[0]);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(afterwards, 1);
    EXPECT_NO_THROW(nimbrel_step_discard(nullptr));
}

// The caller of nimbrel_step_run() may be C code, which has no way to handle a C++ exception
// passing through its frames, so the function must catch what a step throws. A null step is
// accepted and does nothing.
TEST(CApiHost, AStepThatThrowsStopsAtTheCBoundary) {
    std::vector<nimbrel_step*> steps;
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.dispatch = [](void* userData, nimbrel_step* step) {
        static_cast<std::vector<nimbrel_step*>*>(userData)->push_back(step);
    };
    host.dispatch_user_data = &steps;
    HostDescription description = hostDescription(host);
    description.mainThreadDispatcher([] { throw std::runtime_error("inside a step"); });
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NO_THROW(nimbrel_step_run(steps[0]));
    EXPECT_NO_THROW(nimbrel_step_run(nullptr));
}

// A row for errorCode(). `error` is a std::error_code so that errors from different categories,
// the library's own, libcurl's and the standard ones, fit in one table.
struct ErrorCase {
    const char* name;
    std::error_code error;
    int expected;
};

void PrintTo(const ErrorCase& row, std::ostream* out) {
    *out << row.name;
}

class CApiErrorCode : public testing::TestWithParam<ErrorCase> {};

TEST_P(CApiErrorCode, EveryKindOfFailureHasItsCode) {
    EXPECT_EQ(errorCode(GetParam().error), GetParam().expected) << GetParam().error.message();
}

// Gets a real parse error by feeding the reader a body it must reject, so the table does not
// depend on which code or category the JSON library uses. It runs while gtest builds the rows,
// before any test starts.
std::error_code parseError(std::string_view body) {
    std::error_code error;
    EXPECT_FALSE(ServiceAnswer::parse(body, error));
    return error;
}

// Several causes can share one C code: a refused connection and an unknown host are both CONNECT,
// a failed handshake and a rejected certificate both TLS. The category counts as well as the
// meaning: std::errc::timed_out is INTERNAL, while libcurl's timeout is TIMED_OUT. A value that
// its category does not define, such as 99, also falls back to INTERNAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CApiErrorCode,
    testing::Values(
        ErrorCase{"not configured", NimbrelSDK::CreateLinkError::notConfigured,
                  NIMBREL_ERROR_NOT_CONFIGURED},
        ErrorCase{"invalid response", NimbrelSDK::CreateLinkError::invalidResponse,
                  NIMBREL_ERROR_INVALID_RESPONSE},
        ErrorCase{"invalid URL", NetworkError::invalidURL, NIMBREL_ERROR_INVALID_URL},
        ErrorCase{"server error", NetworkError::serverError, NIMBREL_ERROR_SERVER},
        ErrorCase{"refused", transportError(CURLE_COULDNT_CONNECT), NIMBREL_ERROR_CONNECT},
        ErrorCase{"no such host", transportError(CURLE_COULDNT_RESOLVE_HOST),
                  NIMBREL_ERROR_CONNECT},
        ErrorCase{"timed out", transportError(CURLE_OPERATION_TIMEDOUT), NIMBREL_ERROR_TIMED_OUT},
        ErrorCase{"TLS handshake", transportError(CURLE_SSL_CONNECT_ERROR), NIMBREL_ERROR_TLS},
        ErrorCase{"certificate", transportError(CURLE_PEER_FAILED_VERIFICATION), NIMBREL_ERROR_TLS},
        ErrorCase{"connection broke", transportError(CURLE_RECV_ERROR), NIMBREL_ERROR_TRANSPORT},
        ErrorCase{"answer over the cap", ResponseError::tooLarge, NIMBREL_ERROR_TOO_LARGE},
        ErrorCase{"the JSON readers own error", parseError("<html>"), NIMBREL_ERROR_JSON},
        ErrorCase{"JSON but not an object", parseError("42"), NIMBREL_ERROR_JSON},
        ErrorCase{"another category", std::make_error_code(std::errc::timed_out),
                  NIMBREL_ERROR_INTERNAL},
        ErrorCase{"unknown create link value", std::error_code(99, createLinkErrorCategory()),
                  NIMBREL_ERROR_INTERNAL}),
    test::RowName{});

// What a C completion saw.
struct Completed {
    // Counts calls so that a completion run twice, or not at all, is noticed. `url` is optional to
    // keep a null pointer apart from an empty string.
    int calls = 0;
    std::optional<std::string> url;
    int code = 0;
    std::string domain;
    int domainValue = 0;
    std::string message;
    std::string detail;
    bool terminated = true;
};

// Copies the strings during the call, so the checks made afterwards do not rely on the C pointers
// still being valid. The url and the error are handled independently, so a call that wrongly gave
// both would leave both recorded.
void recordCompletion(void* userData, const char* url, std::size_t length,
                      const nimbrel_error* error) {
    auto* c = static_cast<Completed*>(userData);
    ++c->calls;
    if (url != nullptr) {
        c->url = std::string(url, length);
        c->terminated = url[length] == '\0';
    }
    if (error != nullptr) {
        c->code = error->code;
        c->domain.assign(error->domain, error->domain_length);
        c->domainValue = error->domain_value;
        c->message.assign(error->message, error->message_length);
        c->detail.assign(error->detail, error->detail_length);
        c->terminated = error->domain[error->domain_length] == '\0' &&
                        error->message[error->message_length] == '\0' &&
                        error->detail[error->detail_length] == '\0';
    }
}

TEST(CApiCreateLink, TheCompletionGetsTheUrlOrTheErrorNeverBoth) {
    Completed success;
    // An empty LinkError means success: the C function gets a null error pointer, so `code` keeps
    // its initial 0.
    createLinkCompletion(recordCompletion, &success)("http://127.0.0.1:1/c/Ab3", {});
    EXPECT_EQ(success.calls, 1);
    EXPECT_EQ(success.url, "http://127.0.0.1:1/c/Ab3");
    EXPECT_EQ(success.code, 0);
    EXPECT_TRUE(success.terminated);

    // A server error's number is the answer's status; without one, its value.
    Completed failure;
    createLinkCompletion(recordCompletion, &failure)("", LinkError(NetworkError::serverError, 503));
    EXPECT_EQ(failure.calls, 1);
    EXPECT_EQ(failure.url, std::nullopt);
    EXPECT_EQ(failure.code, NIMBREL_ERROR_SERVER);
    EXPECT_EQ(failure.domain, "nimbrel.network");
    EXPECT_EQ(failure.domainValue, 503);
    EXPECT_EQ(failure.message, "서버 오류");
    EXPECT_EQ(failure.detail, "");
    EXPECT_TRUE(failure.terminated);
    Completed noStatus;
    createLinkCompletion(recordCompletion, &noStatus)("", LinkError(NetworkError::invalidURL));
    EXPECT_EQ(noStatus.domainValue, 1);

    // A transport error's number is libcurl's code, its detail beside the message and in it.
    Completed transport;
    createLinkCompletion(recordCompletion, &transport)(
        "", LinkError(transportError(CURLE_COULDNT_CONNECT), 0, "Failed to connect"));
    EXPECT_EQ(transport.code, NIMBREL_ERROR_CONNECT);
    EXPECT_EQ(transport.domain, "curl");
    EXPECT_EQ(transport.domainValue, CURLE_COULDNT_CONNECT);
    // The message is libcurl's own text with the detail in brackets after it. It is built here
    // with curl_easy_strerror() because the wording can differ between libcurl versions.
    EXPECT_EQ(transport.message,
              std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + " (Failed to connect)");
    EXPECT_EQ(transport.detail, "Failed to connect");
    EXPECT_TRUE(transport.terminated);

    // No completion: nobody is told, nothing breaks.
    EXPECT_NO_THROW(
        createLinkCompletion(nullptr, nullptr)("", LinkError(NetworkError::serverError)));
}

// What a C link callback saw.
struct Got {
    int calls = 0;
    std::string path;
    std::optional<std::string> shortCode;
    // Kept apart from shortCode so that the test can check that an absent code comes with a length
    // of 0 and not a stray number.
    std::size_t shortCodeLength = 0;
    std::vector<std::pair<std::string, std::string>> params;
    bool terminated = true;
};

// Copies each field by its length, then checks for a NUL after it. The flag is combined with its
// earlier value at each step, so one unterminated key or value is enough to fail the final check.
void recordLink(void* userData, const nimbrel_deep_link* link) {
    auto* got = static_cast<Got*>(userData);
    ++got->calls;
    got->path.assign(link->path, link->path_length);
    got->terminated = link->path[link->path_length] == '\0';
    got->shortCodeLength = link->short_code_length;
    if (link->short_code != nullptr) {
        got->shortCode = std::string(link->short_code, link->short_code_length);
        got->terminated = got->terminated && link->short_code[link->short_code_length] == '\0';
    }
    for (std::size_t i = 0; i < link->param_count; ++i) {
        const auto& p = link->params[i];
        got->params.emplace_back(std::string(p.key, p.key_length),
                                 std::string(p.value, p.value_length));
        got->terminated =
            got->terminated && p.key[p.key_length] == '\0' && p.value[p.value_length] == '\0';
    }
}

TEST(CApiDeepLink, TheCallbackSeesEveryFieldWithParametersInKeyOrder) {
    // A null callback converts to an empty function, which tests false. This differs from
    // createLinkCompletion(), whose result can be called even when it was given a null completion.
    EXPECT_FALSE(deepLinkCallback(nullptr, nullptr));

    Got got;
    // The parameters are given as size, color and a key with a NUL inside, and must arrive sorted
    // by key: that one first, then color, then size. The NUL inside the key also shows that keys
    // travel by length.
    deepLinkCallback(recordLink, &got)(DeepLinkData(
        "/products/42", {{"size", "L"}, {"color", "red"}, {"a\0b"s, ""}}, std::string("Ab3xY7q")));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.path, "/products/42");
    EXPECT_EQ(got.shortCode, "Ab3xY7q");
    EXPECT_EQ(got.params, (std::vector<std::pair<std::string, std::string>>{
                              {"a\0b"s, ""}, {"color", "red"}, {"size", "L"}}));
    EXPECT_TRUE(got.terminated);

    Got none;
    // An empty path is still delivered, as an empty terminated string and not as null, while a
    // missing short code does arrive as null.
    deepLinkCallback(recordLink, &none)(DeepLinkData("", {}, std::nullopt));
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.path, "");
    EXPECT_EQ(none.shortCode, std::nullopt);
    EXPECT_EQ(none.shortCodeLength, 0u);
    EXPECT_TRUE(none.params.empty());
    EXPECT_TRUE(none.terminated);
}

// The header gives the version both as three numbers and as a string, and the compiled library
// reports its own. Composing the string from the numbers catches a release where just one of them
// was raised.
TEST(CApiVersion, TheLibraryAndTheHeaderAgreeOnOneVersion) {
    char composed[32];
    std::snprintf(composed, sizeof composed, "%d.%d.%d", NIMBREL_VERSION_MAJOR,
                  NIMBREL_VERSION_MINOR, NIMBREL_VERSION_PATCH);
    EXPECT_STREQ(NIMBREL_VERSION_STRING, composed);
    EXPECT_STREQ(nimbrel_version(), NIMBREL_VERSION_STRING);
    // The User-Agent keeps the client version the service knows, whatever the release.
    EXPECT_EQ(NetworkClient::kUserAgent, "NimbrelSDK/1.0.6 iOS");
}

TEST(CApiDescribeHost, NoDescriptionIsRefused) {
    EXPECT_EQ(nimbrel_describe_host(nullptr), 0);
}

}  // namespace
}  // namespace nimbrel::capi
