#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nimbrel {

// The description of the device that the deferred match sends. A plain value.
struct DeviceInfo {
    enum class CodingKeys { os, osVersion, model, screenWidth, screenHeight, language, country };

    std::string os;
    std::string osVersion;
    std::string model;
    std::int64_t screenWidth = 0;
    std::int64_t screenHeight = 0;
    std::string language;
    std::string country;

    // Reads the running system once. The screen's native pixel size comes from the host (0 x 0
    // where there is none) and is cut toward zero.
    static DeviceInfo collect(double nativeWidth, double nativeHeight);

    boost::json::object toDictionary() const;  // the wire form ("device_info")
    boost::json::object encode() const;        // the keyed form
    static std::optional<DeviceInfo> decode(const boost::json::value& keyed,
                                            std::error_code& error);
};

}  // namespace nimbrel
