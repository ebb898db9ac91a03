// DeviceInfo: the device's description, read once from the system and the host's description,
// and its JSON form for the deferred match.
#include "device/DeviceInfo.hpp"

#include <string_view>
#include <utility>

#include "platform/JsonNumbers.hpp"
#include "platform/Locale.hpp"
#include "platform/SystemInfo.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// Cut toward zero; a size that is not a finite number in int64's range is no size at all.
std::int64_t pixels(double size) {
    if (!json_numbers::fitsInt64(size)) {
        return 0;
    }
    return static_cast<std::int64_t>(size);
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

}  // namespace nimbrel
