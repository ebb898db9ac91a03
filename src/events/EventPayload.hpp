#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

namespace nimbrel {

using StringMap = std::map<std::string, std::string>;

// One recorded event. A plain immutable value.
struct EventPayload {
    // The keys of the stored form, in field order.
    enum class CodingKeys { linkId, eventName, eventData, timestamp };

    std::optional<std::int64_t> linkId;
    std::string eventName;
    std::optional<StringMap> eventData;
    double timestamp = 0;  // seconds since 2001-01-01 00:00:00 UTC

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kReferenceDateOffset = 978307200.0;
    static double now();  // the current time in the form above
    static double timestampOf(std::chrono::system_clock::time_point time);

    // Reads an object of the earlier layout's stored list; sets `error` and returns nothing when it
    // does not match the form.
    static std::optional<EventPayload> decode(const boost::json::value& stored,
                                              std::error_code& error);
};

// The text of a key of the stored form.
const char* codingKeyName(EventPayload::CodingKeys key) noexcept;

}  // namespace nimbrel
