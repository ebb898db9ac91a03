#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Sends one batch of queued events (consecutive, oldest first) to the service, one request at
// a time: one event alone to "/v1/events", more as one "/v1/events/batch" body, never over
// kMaxBodyBytes (a larger body is split in halves before it goes).
// Bodies are written straight from the records, no document in between. A request refused for
// what it carries (400, 413, 422) is split in halves until the event at fault is alone; that
// event is handed back as refused and the rest goes on, in order.
namespace EventDelivery {

// What the delivery reports as it goes, in order (on the network thread): `delivered(end)`
// after the service took every event numbered below `end`; `refused(record, status, end)`
// for an event the service refused alone (every event below `end` is then dealt with).
// `retried()` (optional) when a request needed more than one attempt: the service fails some.
struct Progress {
    std::function<void(std::uint64_t end)> delivered;
    std::function<void(std::string_view record, long status, std::uint64_t end)> refused;
    std::function<void()> retried;
};

// The service takes no body over this (413).
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The path and body for these records (at least one).
std::string pathFor(std::size_t count);
std::string bodyFor(std::span<const std::string_view> records);

// Sends `records`, numbered from `firstSeq`; true when every one was delivered or refused
// alone, false when a request failed otherwise (what was not reported stays to be sent; the
// failure's line is written). The records must stay alive until it returns.
Task<bool> send(NetworkClient& client, std::uint64_t firstSeq,
                std::span<const std::string_view> records, const Progress& progress);

}  // namespace EventDelivery
}  // namespace nimbrel
