#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/EventPayload.hpp"
#include "platform/KeyValueStore.hpp"

namespace nimbrel {

// The library's three persisted values, under their fixed keys in the application's store.
// Holds no state of its own besides the store; every call goes straight to it. Never fails
// towards the caller.
class Storage {
  public:
    static constexpr std::string_view kPendingEventsKey = "com.nimbrel.sdk.pending_events";
    static constexpr std::string_view kPendingFpKey = "com.nimbrel.sdk.pending_fp";
    static constexpr std::string_view kHasLaunchedKey = "com.nimbrel.sdk.has_launched";

    explicit Storage(std::shared_ptr<KeyValueStore> store);

    std::vector<EventPayload> loadPendingEvents() const;  // empty when absent or unreadable
    void savePendingEvents(const std::vector<EventPayload>& events) const;
    void clearPendingEvents() const;

    void saveFp(std::string_view fp) const;
    std::optional<std::string> loadFp() const;  // hands the stored value out once

    bool hasLaunched() const;
    void setHasLaunched(bool value) const;

    KeyValueStore& store() const noexcept { return *store_; }

  private:
    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace nimbrel
