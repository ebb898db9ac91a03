#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "nimbrel/Host.hpp"

namespace nimbrel {

// The description of the device that the deferred match sends. A plain value.
struct DeviceInfo {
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

    // The same, with the host's screen size, and the os name, os version and model the host
    // named in place of the defaults ("iOS", the kernel release, the kernel's machine) where it
    // named them.
    static DeviceInfo collect(const HostDescription& host);

    boost::json::object toDictionary() const;  // the wire form ("device_info")
};

}  // namespace nimbrel
