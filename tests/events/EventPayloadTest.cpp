/*
 * Pins down how an event turns into JSON and back. Table rows feed one event through
 * `toDictionary`, `toBatchItem` and `encode` and compare each result with expected text, while a
 * second table runs stored text through `ExactJson::parse` and then `EventPayload::decode`, the
 * two steps that `decodeText` joins. The timestamp tests close the loop by encoding, serializing
 * and decoding the same event. The last tests check the clock and the key names that the stored
 * form relies on.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <boost/json.hpp>

#include "events/EventPayload.hpp"
#include "events/ExactJson.hpp"
#include "support/Events.hpp"
#include "support/Oracles.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace json = boost::json;

// One event with the text expected of each of its three JSON forms. The texts are parsed before
// the comparison, so spacing and line breaks in them are free.
struct FormCase {
    const char* name;
    EventPayload event;
    const char* single;  // toDictionary()
    const char* batch;   // toBatchItem()
    // The timestamp needs its decimal point here: Boost.JSON holds a double unequal to an integer
    // of the same value, so "timestamp":2 would not match the encoded 2.0.
    const char* stored;  // encode()
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const FormCase& row, std::ostream* out) {
    *out << row.name;
}

class EventForms : public testing::TestWithParam<FormCase> {};

TEST_P(EventForms, EachFormHasExactlyItsKeys) {
    const FormCase& c = GetParam();
    // object equality ignores key order, which no form promises
    EXPECT_EQ(json::value(toDictionary(c.event)), json::parse(c.single));
    EXPECT_EQ(json::value(toBatchItem(c.event)), json::parse(c.batch));
    EXPECT_EQ(json::value(encode(c.event)), json::parse(c.stored));
}

// A missing link is 0 in both wire forms, but the stored form leaves linkId out, which keeps "no
// link" apart from a link of 0. Data behaves differently: absent data drops the key, while an
// empty map writes {}. In the last row each bad byte, such as \xff or the cut-off \xc3, becomes
// the three bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Table, EventForms,
    testing::Values(
        FormCase{"no link, no data",
                 {std::nullopt, "app.open", std::nullopt, 725760000.0},
                 R"({"event_name":"app.open","link_id":0})",
                 R"({"link_id":0,"event_name":"app.open"})",
                 R"({"eventName":"app.open","timestamp":725760000.0})"},
        FormCase{"link 42",
                 {42, "app.open", std::nullopt, 1.5},
                 R"({"event_name":"app.open","link_id":42})",
                 R"({"link_id":42,"event_name":"app.open"})",
                 R"({"linkId":42,"eventName":"app.open","timestamp":1.5})"},
        FormCase{"empty data counts as present",
                 {std::nullopt, "", StringMap{}, 2.0},
                 R"({"event_name":"","link_id":0,"event_data":{}})",
                 R"({"link_id":0,"event_name":"","event_data":{}})",
                 R"({"eventName":"","eventData":{},"timestamp":2.0})"},
        FormCase{"data goes alone and in a batch item alike",
                 {-7, "buy", StringMap{{"sku", "A1"}, {"qty", "2"}}, -3.25},
                 R"({"event_name":"buy","link_id":-7,"event_data":{"sku":"A1","qty":"2"}})",
                 R"({"link_id":-7,"event_name":"buy","event_data":{"sku":"A1","qty":"2"}})",
                 R"({"linkId":-7,"eventName":"buy","eventData":{"sku":"A1","qty":"2"},
                     "timestamp":-3.25})"},
        FormCase{"invalid UTF-8 is repaired, never written raw",
                 {std::nullopt, "bad\xff", StringMap{{"k\xc3", "v\x80"}}, 0.0},
                 "{\"event_name\":\"bad\xef\xbf\xbd\",\"link_id\":0,"
                 "\"event_data\":{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}}",
                 "{\"link_id\":0,\"event_name\":\"bad\xef\xbf\xbd\","
                 "\"event_data\":{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}}",
                 "{\"eventName\":\"bad\xef\xbf\xbd\","
                 "\"eventData\":{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"},\"timestamp\":0.0}"}),
    RowName{});

// What the stored text reads back as, through the same reader that loads the stored list.
std::optional<EventPayload> decodeText(const std::string& text, std::error_code& error) {
    // Both steps report through the same error, so a caller can't tell from the empty result alone
    // whether the text was not JSON or was JSON of the wrong shape.
    auto value = ExactJson::parse(text, error);
    if (!value) {
        return std::nullopt;
    }
    return EventPayload::decode(*value, error);
}

// One stored text and what decoding it must give. The two optional fields default to nothing, so
// rows that fail, or that expect neither value, can leave them out.
struct DecodeCase {
    const char* name;
    const char* text;
    bool decodes;
    std::optional<std::int64_t> linkId = std::nullopt;
    // Nothing and an empty map are different expectations: "eventData":null must give the first,
    // "eventData":{} the second.
    std::optional<StringMap> eventData = std::nullopt;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of DecodeCase;
// otherwise rows print as raw bytes.
void PrintTo(const DecodeCase& row, std::ostream* out) {
    *out << row.name;
}

class StoredObjectDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(StoredObjectDecoding, FollowsTheStoredForm) {
    const DecodeCase& c = GetParam();
    std::error_code error;
    auto event = decodeText(c.text, error);
    // Has to be an ASSERT: the lines below dereference the event, which is undefined when a row
    // expected to decode did not.
    ASSERT_EQ(event.has_value(), c.decodes) << c.text;
    if (!c.decodes) {
        EXPECT_TRUE(error) << "a failure must say why";
        return;
    }
    EXPECT_FALSE(error);
    EXPECT_EQ(event->linkId, c.linkId);
    EXPECT_EQ(event->eventData, c.eventData);
}

// The number rows go by value, not spelling: 4.2E1 is accepted as 42, but 42.5 is refused.
// 9223372036854775807 still fits a signed 64-bit integer and one more is refused, not wrapped or
// rounded. A null is the same as a missing key for linkId and eventData, but an error for
// eventName and timestamp.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredObjectDecoding,
    testing::Values(
        DecodeCase{"linkId missing", R"({"eventName":"a","timestamp":1})", true},
        DecodeCase{"linkId null", R"({"linkId":null,"eventName":"a","timestamp":1})", true},
        DecodeCase{"linkId 42", R"({"linkId":42,"eventName":"a","timestamp":1})", true, 42},
        DecodeCase{"linkId int64 max",
                   R"({"linkId":9223372036854775807,"eventName":"a","timestamp":1})", true,
                   std::numeric_limits<std::int64_t>::max()},
        DecodeCase{"linkId int64 min",
                   R"({"linkId":-9223372036854775808,"eventName":"a","timestamp":1})", true,
                   std::numeric_limits<std::int64_t>::min()},
        DecodeCase{"linkId written as an integral double",
                   R"({"linkId":4.2E1,"eventName":"a","timestamp":1})", true, 42},
        DecodeCase{"linkId one above int64",
                   R"({"linkId":9223372036854775808,"eventName":"a","timestamp":1})", false},
        DecodeCase{"linkId far out of range", R"({"linkId":1e19,"eventName":"a","timestamp":1})",
                   false},
        DecodeCase{"linkId fractional", R"({"linkId":42.5,"eventName":"a","timestamp":1})", false},
        DecodeCase{"linkId a string", R"({"linkId":"42","eventName":"a","timestamp":1})", false},
        DecodeCase{"eventName missing", R"({"timestamp":1})", false},
        DecodeCase{"eventName null", R"({"eventName":null,"timestamp":1})", false},
        DecodeCase{"eventName a number", R"({"eventName":7,"timestamp":1})", false},
        DecodeCase{"timestamp missing", R"({"eventName":"a"})", false},
        DecodeCase{"timestamp a string", R"({"eventName":"a","timestamp":"1"})", false},
        DecodeCase{"timestamp null", R"({"eventName":"a","timestamp":null})", false},
        DecodeCase{"timestamp beyond double", R"({"eventName":"a","timestamp":1e999})", false},
        DecodeCase{"eventData null", R"({"eventName":"a","eventData":null,"timestamp":1})", true},
        DecodeCase{"eventData empty", R"({"eventName":"a","eventData":{},"timestamp":1})", true,
                   std::nullopt, StringMap{}},
        DecodeCase{"eventData of strings",
                   R"({"eventName":"a","eventData":{"k":"v","":""},"timestamp":1})", true,
                   std::nullopt, StringMap{{"k", "v"}, {"", ""}}},
        DecodeCase{"eventData with a number",
                   R"({"eventName":"a","eventData":{"k":"v","n":1},"timestamp":1})", false},
        DecodeCase{"eventData an array", R"({"eventName":"a","eventData":[],"timestamp":1})",
                   false},
        DecodeCase{"an extra key is ignored",
                   R"({"eventName":"a","timestamp":1,"extra":{"deep":[1,2,null]}})", true},
        DecodeCase{"an array, not an object", R"(["a",1])", false},
        DecodeCase{"a string, not an object", R"("a")", false}),
    RowName{});

// Boost.JSON's own parser turns some shortest-form doubles into a neighbour; these three are
// such numbers, so the stored form would drift by one unit on every save and load with it.
TEST(StoredTimestamp, RoundTripsBitForBit) {
    std::vector<double> values{725760000.0,
                               1.0 / 3.0,
                               EventPayload::now(),
                               902429807.6890763,
                               1579303939.0129673,
                               226348162.82629126,
                               0.0,
                               -0.0,
                               -978307200.5,  // before the reference date
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max()};
    // A fixed seed repeats the same values on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937_64 random(20240101);
    std::uniform_real_distribution<double> realistic(0, 2e9);
    for (int i = 0; i < 5000; ++i) {
        values.push_back(realistic(random));
    }
    for (double t : values) {
        EventPayload event{std::nullopt, "e", std::nullopt, t};
        std::string text = json::serialize(encode(event));
        std::error_code error;
        auto back = decodeText(text, error);
        ASSERT_TRUE(back) << text;
        // Compares bits because == treats 0.0 and -0.0 as equal and would miss a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->timestamp), std::bit_cast<std::uint64_t>(t))
            << text;
    }
}

TEST(StoredTimestamp, IsReadableAsAPlainNumberByAnyReader) {
    EventPayload event{std::nullopt, "app.open", std::nullopt, 725760000.0};
    // Uses the plain Boost.JSON parser on purpose, not ExactJson. `to_number` accepts an integer
    // or a double, so the check does not depend on how the number is spelled.
    json::value text = json::parse(json::serialize(encode(event)));
    EXPECT_EQ(text.at("timestamp").to_number<double>(), 725760000.0);
}

TEST(EventPayloadNow, CountsSecondsSinceTheReferenceDate) {
    auto unix =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double now = EventPayload::now();
    // The reference date lies 978307200 seconds after the Unix epoch, so a Unix time of 1704067200
    // gives 725760000. The two clocks are read one after the other, and the 5 second tolerance
    // covers a slow run between them.
    EXPECT_NEAR(now, unix - 978307200.0, 5.0);
    EXPECT_NE(now, std::trunc(now)) << "the fractional part is kept";
}

TEST(CodingKeys, NamesAreTheFieldNamesAndNothingElseMatches) {
    using K = EventPayload::CodingKeys;
    for (K key : {K::linkId, K::eventName, K::eventData, K::timestamp}) {
        EXPECT_EQ(codingKeyFromName(codingKeyName(key)), key);
    }
    // The round trip above would also pass if both functions agreed on a wrong spelling, so two
    // names are checked literally.
    EXPECT_STREQ(codingKeyName(K::linkId), "linkId");
    EXPECT_STREQ(codingKeyName(K::timestamp), "timestamp");
    // Near misses: the wire forms' names, a different case, a trailing space and the empty string.
    // Matching has to be exact.
    for (const char* other : {"", "link_id", "linkid", "eventName ", "event_name"}) {
        EXPECT_FALSE(codingKeyFromName(other)) << other;
    }
}

}  // namespace
}  // namespace nimbrel::test
