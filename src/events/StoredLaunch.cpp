// StoredLaunch: the first-launch flag, the deferred match's mark and consent under their keys,
// a first launch decided without the journal, and forgetting what is stored.
#include "events/StoredLaunch.hpp"

#include <string>

#include <boost/asio/post.hpp>

#include "events/EventTracker.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

EventJournal::FirstLaunch StoredLaunch::firstLaunchDecision() {
    EventJournal::FirstLaunch first;
    first.flagKey = std::string(kHasLaunchedKey);
    first.withdrawnKey = std::string(kTrackingDisabledKey);
    first.matchKey = std::string(kDeferredMatchKey);
    return first;
}

EventJournal::FirstLaunch::Outcome StoredLaunch::decideUnstored(KeyValueStore& store,
                                                                bool consenting) {
    using Outcome = EventJournal::FirstLaunch::Outcome;
    // The flag is tested before consent, so once it is set the outcome is `later` whatever
    // `consenting` says.
    if (hasLaunched(store)) {
        return Outcome::later;
    }
    if (!consenting) {
        setHasLaunched(store);
        return Outcome::firstWithoutConsent;
    }
    // The flag is still unset here: until the caller stores it, another call with consent gives
    // `first` again.
    return Outcome::first;
}

bool StoredLaunch::hasLaunched(KeyValueStore& store) {
    return store.boolean(kHasLaunchedKey);
}

void StoredLaunch::setHasLaunched(KeyValueStore& store) {
    store.setBoolean(kHasLaunchedKey, true);
}

bool StoredLaunch::trackingEnabled(KeyValueStore& store) {
    // The key records withdrawal, not consent, so enabling removes it rather than storing false.
    return !store.boolean(kTrackingDisabledKey);
}

void StoredLaunch::setTrackingEnabled(KeyValueStore& store, bool enabled) {
    if (enabled) {
        store.remove(kTrackingDisabledKey);
    } else {
        store.setBoolean(kTrackingDisabledKey, true);
    }
}

void StoredLaunch::deferredMatchAnswered(KeyValueStore::Transaction& tx, std::string_view mark) {
    // With `mark` "a" and "b" stored, nothing is removed, so another process's mark survives.
    if (!mark.empty() && tx.string(kDeferredMatchKey) == mark) {
        tx.remove(kDeferredMatchKey);
    }
}

void StoredLaunch::forgetStored(const std::shared_ptr<KeyValueStore>& store,
                                EventTracker* tracker) {
    // Removed before the branch, so the mark goes with or without a tracker, and even if
    // forgetAll() returns false.
    store->remove(kDeferredMatchKey);
    if (tracker) {
        tracker->discardAll();
    } else if (EventJournal(store).forgetAll()) {
        // Posted only after forgetAll() succeeds, since dropDelivered() relies on the moved heads.
        // The captured shared_ptr keeps the store alive until the job runs, which builds its own
        // journal because the temporary one is gone.
        boost::asio::post(backgroundExecutor(), [store] { EventJournal(store).dropDelivered(); });
    }
}

}  // namespace nimbrel
