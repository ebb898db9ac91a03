/*
 * Maps each piece of launch state to one fixed key and passes every call straight to the shared
 * store, keeping no copy in memory.
 */
#include "sdk/LaunchState.hpp"

#include <utility>

namespace nimbrel {

LaunchState::LaunchState(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

void LaunchState::saveFp(std::string_view fp) const {
    store_->setString(kPendingFpKey, fp);
}

std::optional<std::string> LaunchState::loadFp() const {
    // Taking the value is what lets a stored fp serve one match only.
    return store_->takeString(kPendingFpKey);
}

void LaunchState::clearFp() const {
    store_->remove(kPendingFpKey);
}

bool LaunchState::hasLaunched() const {
    return store_->boolean(kHasLaunchedKey);
}

void LaunchState::setHasLaunched(bool value) const {
    store_->setBoolean(kHasLaunchedKey, value);
}

bool LaunchState::trackingEnabled() const {
    // The key records refusal, so a store without it means consent.
    return !store_->boolean(kTrackingDisabledKey);
}

void LaunchState::setTrackingEnabled(bool enabled) const {
    if (enabled) {
        store_->remove(kTrackingDisabledKey);
    } else {
        store_->setBoolean(kTrackingDisabledKey, true);
    }
}

}  // namespace nimbrel
