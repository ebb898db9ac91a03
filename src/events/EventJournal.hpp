#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/EventPayload.hpp"
#include "platform/KeyValueStore.hpp"

namespace nimbrel {

// The pending events in the store, in recording order. Every event has a sequence number; the
// store holds groups of consecutive events (one row per write, records back to back) and the
// head: the first event not yet delivered. A write appends new groups and moves the head, and
// removes the groups wholly behind it; nothing rewrites what is already stored. Events that the
// service refused one by one are kept aside, never resent.
//
// Not thread-safe by itself: the tracker's writer is its only user after open().
class EventJournal {
  public:
    // The key under which an earlier layout kept the whole list as one JSON array.
    static constexpr std::string_view kLegacyListKey = "com.nimbrel.sdk.pending_events";

    // A run of consecutive events: records back to back, the first numbered `firstSeq`.
    struct Group {
        std::uint64_t firstSeq = 0;
        std::uint32_t count = 0;
        std::string records;
    };

    // What open() finds: the head, the number the next event gets, and the pending groups
    // (the first may begin before the head; its delivered records are still in it).
    struct Pending {
        std::uint64_t head = 0;
        std::uint64_t nextSeq = 0;
        std::vector<Group> groups;
    };

    struct Refused {
        std::string record;
        long status = 0;
    };

    // One transaction's worth of changes.
    struct Write {
        // Groups to append; each may hold records before the head (they are skipped).
        std::vector<const Group*> groups;
        std::uint64_t head = 0;
        bool moveHead = false;
        std::vector<Refused> refused;
        // A boolean of the key-value store set in the same transaction (the first-launch flag).
        std::string setFlag;
        // Forget every pending event (consent withdrawn): the head moves to `head`.
        bool discardAll = false;
    };

    explicit EventJournal(std::shared_ptr<KeyValueStore> store);

    // Creates the tables, moves a list kept by the earlier layout over (once, losing nothing),
    // and reads what is pending. A group that does not read back whole is skipped.
    Pending open();
    // open() in two steps: the tables, the head and the next number (a few small reads), then
    // the groups, which may be many and are read off the configuring thread.
    Pending prepare();
    std::vector<Group> readGroups(std::uint64_t head);

    // Applies `write` in one transaction; false (and nothing changed) when it failed.
    bool apply(const Write& write);

    // The events kept aside, oldest first (for diagnostics and tests).
    std::vector<EventPayload> refusedEvents();

    KeyValueStore& store() noexcept { return *store_; }

    // Forgets every pending event without reading one (consent withdrawn with no tracker): one
    // short transaction moves the head past the last stored event and removes an earlier
    // layout's list. The rows themselves stay until dropDelivered() (or a later write that
    // moves the head) deletes them; no reader sees them meanwhile.
    bool forgetAll();
    // Deletes the rows wholly behind the stored head. Slow for a large backlog (its pages are
    // freed one by one), so it is run off the caller's thread.
    bool dropDelivered();

    // Where each pending group lies, without its records: first number, count, stored bytes.
    struct Span {
        std::uint64_t firstSeq = 0;
        std::uint32_t count = 0;
        std::size_t bytes = 0;
    };
    std::vector<Span> readSpans(std::uint64_t head);
    // The groups that begin in [from, to), oldest first; one that does not read back whole is
    // skipped. Nothing when the store could not be read. For reading back what memory let go
    // of.
    std::optional<std::vector<Group>> readGroupsBetween(std::uint64_t from, std::uint64_t to);
    // False when the store keeps nothing (its in-memory fallback): then memory must keep all.
    bool keepsEvents();

  private:
    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace nimbrel
