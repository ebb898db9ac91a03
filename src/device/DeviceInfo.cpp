#include "device/DeviceInfo.hpp"

#include <string_view>
#include <utility>

#include "platform/JsonNumbers.hpp"
#include "platform/Locale.hpp"
#include "platform/SystemInfo.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// Keyed-form failures. The value packs the key and the kind, so that message() can name the
// key: value = key * 2 + 1 for a missing key, key * 2 + 2 for a mistyped one; kNotObject when
// the form is not an object at all.
constexpr int kNotObject = 1000;

const char* keyName(DeviceInfo::CodingKeys key) noexcept {
    switch (key) {
        case DeviceInfo::CodingKeys::os:
            return "os";
        case DeviceInfo::CodingKeys::osVersion:
            return "osVersion";
        case DeviceInfo::CodingKeys::model:
            return "model";
        case DeviceInfo::CodingKeys::screenWidth:
            return "screenWidth";
        case DeviceInfo::CodingKeys::screenHeight:
            return "screenHeight";
        case DeviceInfo::CodingKeys::language:
            return "language";
        case DeviceInfo::CodingKeys::country:
            return "country";
    }
    return "?";
}

class KeyedFormCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.device"; }
    std::string message(int value) const override {
        if (value == kNotObject) {
            return "DeviceInfo 값이 JSON 객체가 아닙니다";
        }
        if (value < 1 || value > 14) {
            return "DeviceInfo 디코딩 오류";
        }
        auto key = static_cast<DeviceInfo::CodingKeys>((value - 1) / 2);
        std::string text = "DeviceInfo 키 \"";
        text += keyName(key);
        text += (value % 2 == 1) ? "\"가 없습니다" : "\"의 값의 형식이 맞지 않습니다";
        return text;
    }
};

const std::error_category& keyedFormCategory() noexcept {
    // Never destroyed: library threads may still use it while the process exits.
    static const auto* category = new KeyedFormCategory;
    return *category;
}

std::error_code missing(DeviceInfo::CodingKeys key) {
    return {static_cast<int>(key) * 2 + 1, keyedFormCategory()};
}

std::error_code mistyped(DeviceInfo::CodingKeys key) {
    return {static_cast<int>(key) * 2 + 2, keyedFormCategory()};
}

// Cut toward zero; a size that is not a finite number in int64's range is no size at all.
std::int64_t pixels(double size) {
    if (!json_numbers::fitsInt64(size)) {
        return 0;
    }
    return static_cast<std::int64_t>(size);
}

const boost::json::value* member(const boost::json::object& object, DeviceInfo::CodingKeys key,
                                 std::error_code& error) {
    const auto* value = object.if_contains(keyName(key));
    if (value == nullptr) {
        error = missing(key);
    }
    return value;
}

bool readString(const boost::json::object& object, DeviceInfo::CodingKeys key, std::string& out,
                std::error_code& error) {
    const auto* value = member(object, key, error);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_string()) {
        error = mistyped(key);
        return false;
    }
    out = std::string(value->get_string());
    return true;
}

// Any JSON number that is exactly an int64 (1920, 1920.0), as a keyed decoder of numbers reads
// it; 1920.5, "1920" and 2^63 are of the wrong type.
bool readInt(const boost::json::object& object, DeviceInfo::CodingKeys key, std::int64_t& out,
             std::error_code& error) {
    const auto* value = member(object, key, error);
    if (value == nullptr) {
        return false;
    }
    if (auto number = json_numbers::exactInt64(*value)) {
        out = *number;
        return true;
    }
    error = mistyped(key);
    return false;
}

}  // namespace

DeviceInfo DeviceInfo::collect(double nativeWidth, double nativeHeight) {
    DeviceInfo info;
    // The service keys its matching on this value; a host on another platform names its own
    // (collect(const HostDescription&)).
    info.os = "iOS";
    // The kernel's release is our system version, and its machine the model.
    SystemInfo system = SystemInfo::current();
    info.osVersion = std::move(system.release);
    info.model = std::move(system.machine);
    info.screenWidth = pixels(nativeWidth);
    info.screenHeight = pixels(nativeHeight);
    LocaleInfo locale = LocaleInfo::current();
    info.language = locale.identifier;
    info.country = locale.region.value_or("Unknown");
    return info;
}

DeviceInfo DeviceInfo::collect(const HostDescription& host) {
    DeviceInfo info = collect(host.screenWidth, host.screenHeight);
    // The host's texts go into a JSON body: invalid UTF-8 is repaired as the system's are.
    if (!host.osName.empty()) {
        info.os = text::toValidUtf8(host.osName);
    }
    if (!host.osVersion.empty()) {
        info.osVersion = text::toValidUtf8(host.osVersion);
    }
    if (!host.model.empty()) {
        info.model = text::toValidUtf8(host.model);
    }
    return info;
}

boost::json::object DeviceInfo::toDictionary() const {
    boost::json::object wire;
    wire["os"] = os;
    wire["os_version"] = osVersion;
    wire["device_model"] = model;
    wire["screen_width"] = screenWidth;
    wire["screen_height"] = screenHeight;
    wire["language"] = language;
    wire["country"] = country;
    return wire;
}

boost::json::object DeviceInfo::encode() const {
    boost::json::object keyed;
    keyed[keyName(CodingKeys::os)] = os;
    keyed[keyName(CodingKeys::osVersion)] = osVersion;
    keyed[keyName(CodingKeys::model)] = model;
    keyed[keyName(CodingKeys::screenWidth)] = screenWidth;
    keyed[keyName(CodingKeys::screenHeight)] = screenHeight;
    keyed[keyName(CodingKeys::language)] = language;
    keyed[keyName(CodingKeys::country)] = country;
    return keyed;
}

std::optional<DeviceInfo> DeviceInfo::decode(const boost::json::value& keyed,
                                             std::error_code& error) {
    error.clear();
    const auto* object = keyed.if_object();
    if (object == nullptr) {
        error = {kNotObject, keyedFormCategory()};
        return std::nullopt;
    }
    DeviceInfo info;
    if (readString(*object, CodingKeys::os, info.os, error) &&
        readString(*object, CodingKeys::osVersion, info.osVersion, error) &&
        readString(*object, CodingKeys::model, info.model, error) &&
        readInt(*object, CodingKeys::screenWidth, info.screenWidth, error) &&
        readInt(*object, CodingKeys::screenHeight, info.screenHeight, error) &&
        readString(*object, CodingKeys::language, info.language, error) &&
        readString(*object, CodingKeys::country, info.country, error)) {
        return info;
    }
    return std::nullopt;
}

}  // namespace nimbrel
