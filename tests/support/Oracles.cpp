/*
 * Builds JSON objects from events and device descriptions, and reads a device description back.
 * The event builders pass their own text through validText and their data map through dataObject.
 * The device functions share DeviceKey: encode writes each field under its keyName, and
 * decodeDeviceInfo looks each one up again through readString and readInt. A failed lookup leaves
 * a code of keyedFormCategory in the caller's error.
 */
#include "support/Oracles.hpp"

#include <array>
#include <string>

#include "platform/JsonNumbers.hpp"
#include "platform/Text.hpp"

namespace json = boost::json;

namespace nimbrel::test {
namespace {

// Every form is JSON text in the end, and Boost.JSON writes string bytes as they are: invalid
// UTF-8 is repaired as the library's writers repair it.
json::string_view validText(const std::string& s, std::string& repaired) {
    if (text::isValidUtf8(s)) {
        return {s.data(), s.size()};
    }
    // The result points into `repaired` here and into `s` above, so both must outlive it.
    repaired = text::toValidUtf8(s);
    return {repaired.data(), repaired.size()};
}

json::object dataObject(const StringMap& data) {
    json::object out;
    out.reserve(data.size());
    // Two buffers, because the views of key and value are both in use during one insert.
    std::string key;
    std::string value;
    for (const auto& [k, v] : data) {
        // Should two keys become equal once repaired, the one iterated later replaces the earlier.
        out.insert_or_assign(validText(k, key), validText(v, value));
    }
    return out;
}

// Indexed by DeviceKey without a range check, so the order must be that of the enumerators.
constexpr std::array<const char*, 7> kDeviceKeys{
    "os", "osVersion", "model", "screenWidth", "screenHeight", "language", "country"};

const char* keyName(DeviceKey key) noexcept {
    return kDeviceKeys[static_cast<std::size_t>(key)];
}

// The value packs the key and the kind, so that message() can name the key: key * 2 + 1 for a
// missing key, key * 2 + 2 for a mistyped one; kNotObject when the form is not an object.
constexpr int kNotObject = 1000;

class KeyedFormCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.test.device"; }
    std::string message(int value) const override {
        if (value == kNotObject) {
            return "DeviceInfo 값이 JSON 객체가 아닙니다";
        }
        // Seven keys give the codes 1 to 14: country is index 6, so 13 or 14. Zero stays free,
        // since an error_code of value 0 counts as no error.
        if (value < 1 || value > 14) {
            return "DeviceInfo 디코딩 오류";
        }
        std::string text = "DeviceInfo 키 \"";
        // Both codes of a key divide back to its index: model is 2, so 5 gives 4 / 2 = 2 and 6
        // gives 5 / 2 = 2.
        text += keyName(static_cast<DeviceKey>((value - 1) / 2));
        text += (value % 2 == 1) ? "\"가 없습니다" : "\"의 값의 형식이 맞지 않습니다";
        return text;
    }
};

const std::error_category& keyedFormCategory() noexcept {
    // Categories are equal only when they are the same object, so one instance serves every code.
    static const KeyedFormCategory category;
    return category;
}

// The pointer leads into `object`. A key whose value is JSON null counts as present, so the
// readers report it as mistyped.
const json::value* member(const json::object& object, DeviceKey key, std::error_code& error) {
    const auto* value = object.if_contains(keyName(key));
    if (value == nullptr) {
        error = {static_cast<int>(key) * 2 + 1, keyedFormCategory()};
    }
    return value;
}

bool readString(const json::object& object, DeviceKey key, std::string& out,
                std::error_code& error) {
    const auto* value = member(object, key, error);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_string()) {
        error = {static_cast<int>(key) * 2 + 2, keyedFormCategory()};
        return false;
    }
    out = std::string(value->get_string());
    return true;
}

// Any JSON number that is exactly an int64 (1920, 1920.0); 1920.5, "1920" and 2^63 are of the
// wrong type.
bool readInt(const json::object& object, DeviceKey key, std::int64_t& out, std::error_code& error) {
    const auto* value = member(object, key, error);
    if (value == nullptr) {
        return false;
    }
    if (auto number = json_numbers::exactInt64(*value)) {
        out = *number;
        return true;
    }
    error = {static_cast<int>(key) * 2 + 2, keyedFormCategory()};
    return false;
}

}  // namespace

json::object toDictionary(const EventPayload& event) {
    std::string repaired;
    json::object out;
    out.emplace("event_name", validText(event.eventName, repaired));
    // A missing link is written as 0, while missing event data leaves its key out; an empty map
    // still gives an empty object.
    out.emplace("link_id", event.linkId.value_or(0));
    if (event.eventData) {
        out.emplace("event_data", dataObject(*event.eventData));
    }
    return out;
}

json::object toBatchItem(const EventPayload& event) {
    std::string repaired;
    json::object out;
    // Unlike the single event, link_id comes first: Boost.JSON serializes members in insertion
    // order, so swapping these lines changes the text.
    out.emplace("link_id", event.linkId.value_or(0));
    out.emplace("event_name", validText(event.eventName, repaired));
    if (event.eventData) {
        out.emplace("event_data", dataObject(*event.eventData));
    }
    return out;
}

json::object encode(const EventPayload& event) {
    using Key = EventPayload::CodingKeys;
    std::string repaired;
    json::object out;
    // Here a missing link leaves the key out, which keeps it distinct from link 0.
    if (event.linkId) {
        out.emplace(codingKeyName(Key::linkId), *event.linkId);
    }
    out.emplace(codingKeyName(Key::eventName), validText(event.eventName, repaired));
    if (event.eventData) {
        out.emplace(codingKeyName(Key::eventData), dataObject(*event.eventData));
    }
    // Always a double, so that the serializer writes the shortest text that reads back as
    // exactly this number.
    out.emplace(codingKeyName(Key::timestamp), event.timestamp);
    return out;
}

std::optional<EventPayload::CodingKeys> codingKeyFromName(std::string_view name) noexcept {
    // This needs enumerators that run from 0 without gaps and end with timestamp; a key added
    // after it would not be found.
    for (int i = 0; i <= static_cast<int>(EventPayload::CodingKeys::timestamp); ++i) {
        const auto key = static_cast<EventPayload::CodingKeys>(i);
        if (name == codingKeyName(key)) {
            return key;
        }
    }
    return std::nullopt;
}

json::object encode(const DeviceInfo& info) {
    json::object keyed;
    keyed[keyName(DeviceKey::os)] = info.os;
    keyed[keyName(DeviceKey::osVersion)] = info.osVersion;
    keyed[keyName(DeviceKey::model)] = info.model;
    keyed[keyName(DeviceKey::screenWidth)] = info.screenWidth;
    keyed[keyName(DeviceKey::screenHeight)] = info.screenHeight;
    keyed[keyName(DeviceKey::language)] = info.language;
    keyed[keyName(DeviceKey::country)] = info.country;
    return keyed;
}

std::optional<DeviceInfo> decodeDeviceInfo(const json::value& keyed, std::error_code& error) {
    error.clear();
    const auto* object = keyed.if_object();
    if (object == nullptr) {
        error = {kNotObject, keyedFormCategory()};
        return std::nullopt;
    }
    DeviceInfo info;
    // The && stops at the first failure, so the error names the first bad key in this order and
    // the half-filled info is dropped. A screenWidth of "1920" gives 3 * 2 + 2 = 8, mistyped.
    if (readString(*object, DeviceKey::os, info.os, error) &&
        readString(*object, DeviceKey::osVersion, info.osVersion, error) &&
        readString(*object, DeviceKey::model, info.model, error) &&
        readInt(*object, DeviceKey::screenWidth, info.screenWidth, error) &&
        readInt(*object, DeviceKey::screenHeight, info.screenHeight, error) &&
        readString(*object, DeviceKey::language, info.language, error) &&
        readString(*object, DeviceKey::country, info.country, error)) {
        return info;
    }
    return std::nullopt;
}

}  // namespace nimbrel::test
