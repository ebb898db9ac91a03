#pragma once

// Forms the library no longer builds itself, kept as test oracles: the JSON objects that the
// records' direct writers (EventRecord) and the stored list's reader (EventPayload::decode)
// must agree with, and the device description's keyed form. No gtest here: the fuzz targets
// use these too.

#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "device/DeviceInfo.hpp"
#include "events/EventPayload.hpp"

namespace nimbrel::test {

boost::json::object toDictionary(const EventPayload& event);  // the single-event object
boost::json::object toBatchItem(const EventPayload& event);   // one item of a batch
boost::json::object encode(const EventPayload& event);        // the stored list's object

// The key for a text of the stored form (none for any other text).
std::optional<EventPayload::CodingKeys> codingKeyFromName(std::string_view name) noexcept;

// The device description keyed by its field names, and back; `error` names the key that is
// missing or of the wrong type.
enum class DeviceKey { os, osVersion, model, screenWidth, screenHeight, language, country };
boost::json::object encode(const DeviceInfo& info);
std::optional<DeviceInfo> decodeDeviceInfo(const boost::json::value& keyed, std::error_code& error);

}  // namespace nimbrel::test
