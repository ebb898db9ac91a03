#pragma once

#include <memory>
#include <string_view>

#include "events/EventJournal.hpp"
#include "platform/KeyValueStore.hpp"

namespace nimbrel {

class EventTracker;

// What the event log keeps of the application's launches and of its consent, in the store
// beside the journal, under fixed keys: the first-launch flag and the mark of a deferred match
// not yet answered, both decided in the journal's opening transaction (EventJournal::
// FirstLaunch), and consent withdrawn, by any process. Never fails towards the caller.
class StoredLaunch {
  public:
    static constexpr std::string_view kHasLaunchedKey = "com.nimbrel.sdk.has_launched";
    static constexpr std::string_view kTrackingDisabledKey = "com.nimbrel.sdk.tracking_disabled";
    // A string: the journal stream of the process asking (EventJournal::FirstLaunch::matchKey).
    static constexpr std::string_view kDeferredMatchKey = "com.nimbrel.sdk.deferred_match_pending";

    // The decision the journal's opening transaction takes over these keys; the caller adds
    // the record of the first launch's event.
    static EventJournal::FirstLaunch firstLaunchDecision();
    // A first launch that the journal's opening could not decide (the store could not be
    // written), decided as a process alone would: by the flag as the store reads it and this
    // process's consent. Without consent the flag is set now: no match and no event, ever, for
    // it. `first`: the caller stores the event with the flag.
    static EventJournal::FirstLaunch::Outcome decideUnstored(KeyValueStore& store, bool consenting);

    static bool hasLaunched(KeyValueStore& store);
    static void setHasLaunched(KeyValueStore& store);

    static bool trackingEnabled(KeyValueStore& store);  // on unless the host turned it off
    static void setTrackingEnabled(KeyValueStore& store, bool enabled);

    // The deferred match was answered: in the caller's transaction its mark goes, if it is still
    // `mark` (another process may have taken it meanwhile; empty: none was kept).
    static void deferredMatchAnswered(KeyValueStore::Transaction& tx, std::string_view mark);

    // Consent withdrawn: what the store keeps of the user's goes. The mark of a deferred match
    // not yet answered, so that no later launch asks for it, and every stored event: through
    // `tracker` when there is one (its queue goes too); else every stream's head moves past its
    // rows at once (one short write, nothing read), and the rows, which may be many, are
    // deleted on the pool.
    static void forgetStored(const std::shared_ptr<KeyValueStore>& store, EventTracker* tracker);
};

}  // namespace nimbrel
