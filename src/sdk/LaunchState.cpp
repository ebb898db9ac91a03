#include "sdk/LaunchState.hpp"

#include <utility>

namespace nimbrel {

LaunchState::LaunchState(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

void LaunchState::saveFp(std::string_view fp) const {
    store_->setString(kPendingFpKey, fp);
}

std::optional<std::string> LaunchState::loadFp() const {
    return store_->takeString(kPendingFpKey);
}

std::optional<std::string> LaunchState::peekFp() const {
    return store_->string(kPendingFpKey);
}

void LaunchState::clearFp() const {
    store_->remove(kPendingFpKey);
}

void LaunchState::deferredMatchAnswered(std::string_view mark,
                                        const std::optional<std::string>& fpSent) const {
    store_->write([&](KeyValueStore::Transaction& tx) {
        // Another process may have taken the mark meanwhile (this one's stream let go), and a
        // newer link may have replaced the fp: theirs stay.
        if (!mark.empty() && tx.string(kDeferredMatchKey) == mark) {
            tx.remove(kDeferredMatchKey);
        }
        if (fpSent && tx.string(kPendingFpKey) == fpSent) {
            tx.remove(kPendingFpKey);
        }
        return true;
    });
}

void LaunchState::clearDeferredMatch() const {
    store_->remove(kDeferredMatchKey);
}

bool LaunchState::hasLaunched() const {
    return store_->boolean(kHasLaunchedKey);
}

void LaunchState::setHasLaunched(bool value) const {
    store_->setBoolean(kHasLaunchedKey, value);
}

bool LaunchState::trackingEnabled() const {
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
