#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "events/EventPayload.hpp"
#include "events/SideRecords.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "platform/StreamLocks.hpp"

namespace nimbrel {

// The pending events in the store, in recording order. Every event has a sequence number; the
// store holds groups of consecutive events (one row per write, records back to back) and the
// head: the first event not yet delivered. A write appends new groups and moves the head, and
// removes the groups wholly behind it; nothing rewrites what is already stored. Events that the
// service refused one by one are kept aside, never resent.
//
// Every row and the head carry a CRC-32C over their numbers and bytes, and the tables a layout
// number: a row that fails its checksum, does not decode or bears a number no journal could
// have reached is moved aside (kept, never read as pending again) with one error line; tables
// of another shape or a layout this version does not know are renamed aside whole, so that a
// later version's data is neither written over nor read as ours.
//
// Many processes may share one store: each writes a stream of its own (its own numbering and
// head; rows keyed by stream and first number), which it holds by a lock the system releases
// when the process ends, killed or not. At open a journal that shares the store continues a
// stream nobody holds or starts a new one, and takes over the pending events of every stream
// whose holder has ended (adoptStreams()); a stream whose holder lives is never touched, but
// for consent withdrawn, which forgets every stream's events.
//
// Not thread-safe by itself: the tracker's writer is its only user after open().
class EventJournal {
  public:
    // The key under which an earlier layout kept the whole list as one JSON array.
    static constexpr std::string_view kLegacyListKey = "com.nimbrel.sdk.pending_events";
    // The layout this version writes: 1 was the same tables without checksums or a layout row,
    // 2 had one stream only (no stream column, one head).
    static constexpr std::int64_t kLayout = 3;
    // The stream a journal that does not share the store writes, and the first one a sharing
    // journal tries; an earlier layout's rows are brought into it.
    static constexpr std::uint32_t kFirstStream = 1;
    // No number reaches this: a million events a second for 285 years. A larger one in the
    // store is damage, and the numbers after it keep far from the integer's end.
    static constexpr std::uint64_t kSeqLimit = std::uint64_t{1} << 53;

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
        // The head as the tables hold it: below `head` when a head kept beside the store
        // (keepHead) was further on; the next write with a head move brings them level.
        std::uint64_t tablesHead = 0;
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
        // Only the head row: the rows behind it stay (deleting them writes many pages).
        bool keepRows = false;
    };

    // Why a stored row is not read as pending.
    enum class RowFault {
        none,
        numbers,   // a first number or count no journal could have written
        checksum,  // the checksum is missing or does not match the row
        records,   // the bytes are not exactly `count` well-formed records
        overlap,   // its numbers overlap the row before it
    };
    struct DamagedRow {
        std::int64_t firstSeq = 0;
        std::int64_t count = 0;  // as the row claims it
        RowFault fault = RowFault::none;
    };

    // The first-launch decision, taken in the transaction that opens the journal: when the
    // boolean `flagKey` is unset it is set, and (unless `withdrawnKey` is set) `record` is stored
    // as this stream's next event in that same transaction. So of many processes starting on
    // one store exactly one is the first launch, and one killed at any moment either stored the
    // event or is taken for the first launch again.
    //
    // With `matchKey`, the first launch also stores there the mark of a deferred match still to
    // be answered: a string naming its stream, cleared by whoever gets the answer. A later launch
    // that finds it, and finds the stream's holder ended (its lock free, or the stream its own
    // now), takes it over in this same transaction (`asksAgain`): of many launching at once one
    // asks, and one killed while asking leaves it to the next. Consent withdrawn removes it.
    struct FirstLaunch {
        enum class Outcome { undecided, first, firstWithoutConsent, later };
        std::string flagKey;
        std::string withdrawnKey;
        std::string record;
        std::string matchKey;
        Outcome outcome = Outcome::undecided;  // undecided: the store could not be written
        bool stored = false;                   // false with the in-memory fallback
        bool asksAgain = false;                // a later launch that took an unanswered mark
        std::string matchMark;                 // the mark this process holds, if any
    };

    // The columns a reader of stored rows selects, in this order, for checkRow().
    static constexpr const char* kRowColumns = "first_seq, count, records, checksum";

    // `shared`: other processes (or journals) may use the store at the same time, so this one
    // takes a stream of its own at prepare(); otherwise it writes kFirstStream, unlocked (tools
    // and tests that inspect a store nobody runs on).
    explicit EventJournal(std::shared_ptr<KeyValueStore> store, bool shared = false);
    ~EventJournal();
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    // Checks one stored row, the columns of kRowColumns from `column` on: its numbers, its
    // checksum and its records. Fills `group` when the row is whole. Every reader of rows
    // calls it, and hands what fails to setAside(). `own`: a row this journal wrote itself
    // since it opened, from records that were whole, so that its checksum vouches for them:
    // only their sizes are walked, not each one's fields (that cost the read-back of a large
    // burst a third of its time).
    static RowFault checkRow(sqlite3_stmt* row, int column, Group& group, bool own = false);
    // Steps `select` (the columns of kRowColumns) to its end: the whole rows in order into
    // `groups`, the others into `damaged`. False when it stopped early (busy, failing). The
    // rows from `ownFrom` on are this journal's own (see checkRow).
    static bool collectRows(sqlite3_stmt* select, std::vector<Group>& groups,
                            std::vector<DamagedRow>& damaged, std::uint64_t ownFrom = kSeqLimit);
    // Moves these rows out of the pending table into the damaged one, with one error line
    // naming how many events they held; false when the store could not be written.
    bool setAside(const std::vector<DamagedRow>& rows);

    // Creates the tables (renaming foreign or future ones aside, bringing the first layout's
    // over), moves a list kept by the earlier layout over (once, losing nothing), and reads
    // what is pending. A group that does not read back whole is moved aside.
    Pending open();
    // open() in two steps: the tables, the head and the next number (a few small reads), then
    // the groups, which may be many and are read off the configuring thread.
    Pending prepare(FirstLaunch* firstLaunch = nullptr);
    // Moves the pending events of the ended streams that prepare() found into this stream, at
    // the numbers it kept for them (renumbered, checksums recomputed, one transaction per
    // stream), then lets their locks go. Reads their rows: run off the configuring thread,
    // before anything else is written.
    void adoptStreams();
    // Lets this journal's stream go (the writer has stopped): another process may continue it.
    void release();
    std::uint32_t stream() const noexcept { return stream_; }

    // A boolean of the store that every write transaction reads (consent withdrawn, by any
    // process); withdrawnSeen() is what the last one found. Set before prepare().
    void watchWithdrawn(std::string key) { withdrawnKey_ = std::move(key); }
    bool withdrawnSeen() const noexcept { return withdrawn_.load(std::memory_order_relaxed); }
    std::vector<Group> readGroups(std::uint64_t head);

    // Applies `write` in one transaction; false (and nothing changed) when it failed.
    bool apply(const Write& write);

    // When the tables cannot take a head move (a full disk): the head goes into a small record
    // beside the store, rewritten in place (it needs no new space), which the next prepare()
    // takes as the head. Cleared once the tables hold a head as far. False when not kept.
    bool keepHead(std::uint64_t head);

    // The events kept aside, oldest first (for diagnostics and tests).
    std::vector<EventPayload> refusedEvents();
    // How many rows of events the store holds, of every stream, delivered ones not yet deleted
    // too; -1 when it could not be read (for diagnostics and tests).
    std::int64_t storedRows();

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
    // The head this stream kept beside the store, if it is still ahead of the tables';
    // `ownEnd` is past the stream's own stored events, `kept` every slot as read.
    void adoptKeptHead(Pending& pending, std::uint64_t ownEnd, std::string_view kept);
    void clearKeptHead(std::string_view kept, std::uint32_t stream);

    // The store's file (empty for the in-memory fallback), read once; the records beside it.
    const std::string& storePath();
    SideRecords& side();

    // Streams of several processes (EventJournalStreams.cpp).
    void claimStream();
    // In prepare()'s transaction: every other stream whose holder has ended is locked
    // (`probed`), and either its pending numbers are reserved from `next` on (adoptions_) or,
    // with nothing pending, it is dropped (`dropped`). False when the store could not be
    // written.
    bool reserveEndedStreams(sqlite::Connection& db, std::string_view kept, std::uint64_t& next,
                             std::vector<std::uint32_t>& probed,
                             std::vector<std::uint32_t>& dropped, std::vector<std::string>& lines);
    // In prepare()'s transaction, after reserveEndedStreams(): whether the process that holds
    // (or held) the stream named by `asker` (a deferred match's mark) has ended. A name this
    // version does not write counts as ended.
    bool streamEnded(sqlite::Connection& db, std::string_view asker,
                     const std::vector<std::uint32_t>& probed);
    // After that transaction: the dropped streams' kept heads cleared, and the locks of the
    // streams not being taken over let go.
    void settleEndedStreams(bool written, std::string_view kept,
                            const std::vector<std::uint32_t>& probed,
                            const std::vector<std::uint32_t>& dropped);

    struct Adoption {
        std::uint32_t stream = 0;
        std::uint64_t head = 0;  // its first pending number
        std::uint64_t end = 0;   // past its last one
        std::uint64_t base = 0;  // where they go in this stream
        bool keptHead = false;   // its slot beside the store holds a record (cleared after)
    };

    std::shared_ptr<KeyValueStore> store_;
    const bool shared_;
    bool headKeptAside_ =
        false;  // this stream's slot beside the store holds a head the tables lack
    std::uint32_t stream_ = kFirstStream;
    std::optional<std::string> storePath_;
    std::optional<SideRecords> side_;
    // This stream's rows from here on were written by this journal since it opened (its own
    // events, and those of ended streams it took over, checked as it read them).
    std::uint64_t ownFrom_ = kSeqLimit;
    std::unique_ptr<StreamLocks> locks_;
    std::vector<Adoption> adoptions_;
    std::string withdrawnKey_;
    std::atomic<bool> withdrawn_{false};
};

// The checksum a row of these numbers and records carries (CRC-32C over the numbers, little-
// endian, and the records), and the one the head carries.
std::uint32_t rowChecksum(std::uint64_t firstSeq, std::uint32_t count, std::string_view records);
std::uint32_t headChecksum(std::uint64_t head);

}  // namespace nimbrel
