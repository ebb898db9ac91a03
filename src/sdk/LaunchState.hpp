#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/KeyValueStore.hpp"

namespace nimbrel {

// What the launch sequence keeps across launches, under its fixed keys in the application's
// store: the "fp" captured from a link until the deferred match uses it, the first-launch flag,
// and the host's tracking consent. Never fails towards the caller.
class LaunchState {
  public:
    static constexpr std::string_view kPendingFpKey = "com.nimbrel.sdk.pending_fp";
    static constexpr std::string_view kHasLaunchedKey = "com.nimbrel.sdk.has_launched";
    static constexpr std::string_view kTrackingDisabledKey = "com.nimbrel.sdk.tracking_disabled";

    explicit LaunchState(std::shared_ptr<KeyValueStore> store);

    void saveFp(std::string_view fp) const;
    std::optional<std::string> loadFp() const;  // hands the stored value out once
    void clearFp() const;

    bool hasLaunched() const;
    void setHasLaunched(bool value) const;

    bool trackingEnabled() const;  // on unless the host turned it off
    void setTrackingEnabled(bool enabled) const;

    const std::shared_ptr<KeyValueStore>& store() const noexcept { return store_; }

  private:
    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace nimbrel
