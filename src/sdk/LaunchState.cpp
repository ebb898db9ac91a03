// LaunchState: the fp captured from a link, kept in the store until the deferred match has its
// answer.
#include "sdk/LaunchState.hpp"

#include <utility>

#include "events/StoredLaunch.hpp"

namespace nimbrel {

LaunchState::LaunchState(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

void LaunchState::saveFp(std::string_view fp) const {
    store_->setString(kPendingFpKey, fp);
}

std::optional<std::string> LaunchState::loadFp() const {
    // Taking the value is what lets a stored fp serve one match only.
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
        StoredLaunch::deferredMatchAnswered(tx, mark);
        if (fpSent && tx.string(kPendingFpKey) == fpSent) {
            tx.remove(kPendingFpKey);
        }
        return true;
    });
}

}  // namespace nimbrel
