#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "events/EventPayload.hpp"

namespace nimbrel {

// The compact binary form of one event, as the tracker queues it in memory and the journal
// stores it: records lie back to back in one buffer, so a queued event costs its strings plus a
// few bytes, and loading stored events is a scan, not a parse.
//
//   u32 size of the whole record | u8 flags (1: link id, 2: data) | f64 timestamp
//   [i64 link id] | u32 name size, name | [u32 pair count, (u32 size, key, u32 size, value)...]
//
// Integers are little-endian. Strings are valid UTF-8 (repaired before encoding).
namespace EventRecord {

// The size of the record for these fields.
std::size_t encodedSize(std::string_view name, bool hasLinkId, const StringMap* data) noexcept;

// Writes the record into `out`, which has exactly encodedSize() bytes.
void encodeInto(char* out, std::string_view name, std::optional<std::int64_t> linkId,
                const StringMap* data, double timestamp) noexcept;

std::string encode(const EventPayload& event);

// The size of the well-formed record that starts `bytes`, or 0 when it is not one (truncated,
// sizes that do not add up, a non-finite timestamp, text that is not UTF-8).
std::size_t validate(std::string_view bytes) noexcept;

// Readers of a record that validate() accepted.
EventPayload decode(std::string_view record);
std::string_view name(std::string_view record) noexcept;
// The single-event object and the batch item (both carry "event_data" when the event has data).
boost::json::object toDictionary(std::string_view record);
boost::json::object toBatchItem(std::string_view record);

// The same two objects written straight as compact JSON text at the end of `out`: a delivery
// builds its body this way, without a document in between.
void appendDictionaryJson(std::string& out, std::string_view record);
void appendBatchItemJson(std::string& out, std::string_view record);

}  // namespace EventRecord
}  // namespace nimbrel
