#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::uint8_t kHasLinkId = 1;
inline constexpr std::uint8_t kHasData = 2;
inline constexpr std::size_t kFixedSize = 4 + 1 + 8 + 4;  // size, flags, timestamp, name size

// The size of the record for these fields.
inline std::size_t encodedSize(std::string_view name, bool hasLinkId,
                               const StringMap* data) noexcept {
    std::size_t size = kFixedSize + (hasLinkId ? 8 : 0) + name.size();
    if (data) {
        size += 4;
        for (const auto& [key, value] : *data) {
            size += 8 + key.size() + value.size();
        }
    }
    return size;
}

namespace detail {

template <typename T>
inline void putLittleEndian(char*& out, T v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, sizeof v);
        out += sizeof v;
    } else {
        for (std::size_t i = 0; i < sizeof v; ++i) {
            *out++ = static_cast<char>((v >> (8 * i)) & 0xff);
        }
    }
}
inline void put32(char*& out, std::uint32_t v) noexcept {
    putLittleEndian(out, v);
}
inline void put64(char*& out, std::uint64_t v) noexcept {
    putLittleEndian(out, v);
}
inline void putText(char*& out, std::string_view text) noexcept {
    put32(out, static_cast<std::uint32_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
}

}  // namespace detail

// Writes the record into `out`, which has exactly encodedSize() bytes. Inline: it runs on the
// recording thread for every event.
inline void encodeInto(char* out, std::string_view name, std::optional<std::int64_t> linkId,
                       const StringMap* data, double timestamp) noexcept {
    detail::put32(out, static_cast<std::uint32_t>(encodedSize(name, linkId.has_value(), data)));
    *out++ = static_cast<char>((linkId ? kHasLinkId : 0) | (data ? kHasData : 0));
    detail::put64(out, std::bit_cast<std::uint64_t>(timestamp));
    if (linkId) {
        detail::put64(out, static_cast<std::uint64_t>(*linkId));
    }
    detail::putText(out, name);
    if (data) {
        detail::put32(out, static_cast<std::uint32_t>(data->size()));
        for (const auto& [key, value] : *data) {
            detail::putText(out, key);
            detail::putText(out, value);
        }
    }
}

// The size a record begins with (the record that starts at `record`). One load where the host
// is little-endian: every drain and read-back takes each record's size.
inline std::size_t sizeAt(const char* record) noexcept {
    std::uint32_t size = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&size, record, sizeof size);
    } else {
        for (int i = 3; i >= 0; --i) {
            size = (size << 8) | static_cast<unsigned char>(record[i]);
        }
    }
    return size;
}

std::string encode(const EventPayload& event);

// The size of the well-formed record that starts `bytes`, or 0 when it is not one (truncated,
// sizes that do not add up, a non-finite timestamp, text that is not UTF-8).
std::size_t validate(std::string_view bytes) noexcept;

// Readers of a record that validate() accepted.
EventPayload decode(std::string_view record);
std::string_view name(std::string_view record) noexcept;
// The single-event object ({"event_name", "link_id", "event_data"}) and the batch item
// ({"link_id", "event_name", "event_data"}), "event_data" only when the event has data, written
// straight as compact JSON text at the end of `out`: a delivery builds its body this way,
// without a document in between.
void appendDictionaryJson(std::string& out, std::string_view record);
void appendBatchItemJson(std::string& out, std::string_view record);

}  // namespace EventRecord
}  // namespace nimbrel
