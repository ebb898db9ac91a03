#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "events/EventSink.hpp"
#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// The tracker's sink over the service: sends one batch of queued events (consecutive, oldest
// first) one request at a time: one event alone to "/v1/events", more as one
// "/v1/events/batch" body, never over kMaxBodyBytes (a larger body is split in halves before it
// goes). Bodies are written straight from the records, no document in between. A request
// refused for what it carries (400, 413, 422) is split in halves until the event at fault is
// alone; that event is reported refused and the rest goes on, in order. Each post resumes the
// send on the network thread, and the report is made there.
class EventDelivery final : public EventSink {
  public:
    // The service takes no body over this (413).
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    // The path and body for these records (at least one).
    static std::string pathFor(std::size_t count);
    static std::string bodyFor(std::span<const std::string_view> records);

    explicit EventDelivery(std::shared_ptr<NetworkClient> client);

    Task<bool> send(std::uint64_t firstSeq, std::span<const std::string_view> records,
                    Report& report) override;
    // The post in flight is the client's: it ends when its owner stops the client.
    void stop() noexcept override;

  private:
    const std::shared_ptr<NetworkClient> client_;
    std::atomic<bool> stopped_{false};
};

}  // namespace nimbrel
