// Many processes on one store: each journal's own stream under its lock, and the streams of
// ended processes taken over.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventJournalDetail.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel {

using namespace journal_detail;

namespace {

using sqlite::Statement;

// How many streams a store may have at once; a process finding them all held writes none.
constexpr std::uint32_t kMaxStreams = 4096;

}  // namespace

void EventJournal::claimStream() {
    if (!shared_ || locks_) {
        return;
    }
    const std::string& path = storePath();
    if (path.empty()) {
        return;  // the in-memory fallback: nobody else sees it
    }
    locks_ = StreamLocks::open(path + "-streams");
    if (!locks_) {
        return;  // without the lock file: the first stream, as a store of one process
    }
    for (std::uint32_t stream = kFirstStream; stream < kFirstStream + kMaxStreams; ++stream) {
        if (locks_->tryLock(stream)) {
            stream_ = stream;
            return;
        }
    }
}

bool EventJournal::reserveEndedStreams(sqlite::Connection& db, std::string_view kept,
                                       std::uint64_t& next, std::vector<std::uint32_t>& probed,
                                       std::vector<std::uint32_t>& dropped,
                                       std::vector<std::string>& lines) {
    // Streams whose holder has ended (their lock is free): their pending numbers are kept
    // here, right after this stream's, and their events moved into them off this thread.
    // Their locks stay taken until then, so that no one else continues or takes them over.
    std::vector<std::uint32_t> others;
    Statement heads(db, "SELECT id FROM nimbrel_events_head WHERE id != ?1 ORDER BY id");
    if (!heads) {
        return false;
    }
    heads.bind(1, std::int64_t{stream_});
    while (sqlite3_step(heads.get()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(heads.get(), 0);
        if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) {
            others.push_back(static_cast<std::uint32_t>(id));
        }
    }
    for (std::uint32_t other : others) {
        if (!locks_->tryLock(other)) {
            continue;  // its holder lives
        }
        if (std::find(probed.begin(), probed.end(), other) == probed.end()) {
            probed.push_back(other);
        }
        std::uint64_t otherHead = 0;
        if (!setAsideImplausible(db, other, lines) || !streamHead(db, other, otherHead, nullptr)) {
            return false;
        }
        const std::uint64_t otherEnd = std::max(otherHead, rowsEnd(db, other));
        // What its process delivered but could only keep beside the store is not sent
        // again (within its rows: past them lay events it never stored).
        if (const auto keptHead = decodeKeptHead(kept, other)) {
            otherHead = std::max(otherHead, std::min(*keptHead, otherEnd));
        }
        if (otherEnd > otherHead) {
            adoptions_.push_back({other, otherHead, otherEnd, next, keptHeadPresent(kept, other)});
            next += otherEnd - otherHead;
            continue;
        }
        // Nothing pending: the stream goes, and its number is free again.
        Statement dropRows(db, "DELETE FROM nimbrel_events WHERE stream = ?1");
        Statement dropHead(db, "DELETE FROM nimbrel_events_head WHERE id = ?1");
        if (!dropRows || !dropHead || !dropRows.bind(1, std::int64_t{other}).run() ||
            !dropHead.bind(1, std::int64_t{other}).run()) {
            return false;
        }
        dropped.push_back(other);
    }
    return true;
}

bool EventJournal::streamEnded(sqlite::Connection& db, std::string_view asker,
                               const std::vector<std::uint32_t>& probed) {
    std::uint32_t stream = 0;
    const char* end = asker.data() + asker.size();
    const auto [at, error] = std::from_chars(asker.data(), end, stream);
    if (error != std::errc() || at != end) {
        return true;
    }
    // Without locks this is a store of one process; a stream that is ours now was let go.
    if (!locks_ || stream == stream_ ||
        std::find(probed.begin(), probed.end(), stream) != probed.end()) {
        return true;
    }
    // reserveEndedStreams() tried the lock of every stream in the head table: one it did not
    // take is held.
    Statement head(db, "SELECT 1 FROM nimbrel_events_head WHERE id = ?1");
    if (!head || sqlite3_step(head.bind(1, std::int64_t{stream}).get()) == SQLITE_ROW) {
        return false;
    }
    if (!locks_->tryLock(stream)) {
        return false;
    }
    locks_->unlock(stream);
    return true;
}

void EventJournal::settleEndedStreams(bool written, std::string_view kept,
                                      const std::vector<std::uint32_t>& probed,
                                      const std::vector<std::uint32_t>& dropped) {
    if (written) {
        for (std::uint32_t other : dropped) {
            clearKeptHead(kept, other);  // before its lock goes: the number may be used again
        }
    }
    // What is not taken over now stays for a later process.
    for (std::uint32_t other : probed) {
        const bool adopted =
            written && std::any_of(adoptions_.begin(), adoptions_.end(),
                                   [&](const Adoption& a) { return a.stream == other; });
        if (!adopted) {
            locks_->unlock(other);
        }
    }
}

void EventJournal::adoptStreams() {
    for (const Adoption& adoption : adoptions_) {
        std::int64_t moved = 0;
        std::int64_t events = 0;
        const bool written = store_->write([&](KeyValueStore::Transaction& tx) {
            moved = 0;
            events = 0;
            sqlite::Connection* lent = tx.sql();
            if (!lent) {
                return true;
            }
            sqlite::Connection& db = *lent;
            const auto other = std::int64_t{adoption.stream};
            // Row by row, so that a large backlog never sits in memory whole.
            std::vector<std::int64_t> rowids;
            Statement keys(db,
                           "SELECT rowid FROM nimbrel_events WHERE stream = ?1 ORDER BY first_seq");
            if (!keys) {
                return false;
            }
            keys.bind(1, other);
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
                rowids.push_back(sqlite3_column_int64(keys.get(), 0));
            }
            if (rc != SQLITE_DONE) {
                return false;
            }
            const std::string sql =
                std::string("SELECT ") + kRowColumns + " FROM nimbrel_events WHERE rowid = ?1";
            std::uint64_t end = 0;
            const std::uint64_t limit = adoption.base + (adoption.end - adoption.head);
            for (std::int64_t rowid : rowids) {
                Statement row(db, sql.c_str());
                if (!row || sqlite3_step(row.bind(1, rowid).get()) != SQLITE_ROW) {
                    return false;
                }
                Group group;
                RowFault fault = checkRow(row.get(), 0, group);
                if (fault == RowFault::none && group.firstSeq < end) {
                    fault = RowFault::overlap;
                }
                if (fault == RowFault::none && group.firstSeq + group.count <= adoption.head) {
                    continue;  // delivered: it goes with the stream
                }
                std::uint64_t firstSeq = 0;
                std::uint32_t count = 0;
                std::string_view records;
                if (fault == RowFault::none) {
                    records = fromHead(group, adoption.head, firstSeq, count);
                    if (adoption.base + (firstSeq - adoption.head) + count > limit) {
                        fault = RowFault::numbers;  // written after the numbers were kept
                    }
                }
                if (fault != RowFault::none) {
                    row = Statement();
                    if (!moveAsideWhere(db, "rowid = " + std::to_string(rowid), faultName(fault),
                                        moved, events)) {
                        return false;
                    }
                    continue;
                }
                end = group.firstSeq + group.count;
                if (!insertGroup(db, stream_, adoption.base + (firstSeq - adoption.head), count,
                                 records)) {
                    return false;
                }
            }
            Statement dropRows(db, "DELETE FROM nimbrel_events WHERE stream = ?1");
            Statement dropHead(db, "DELETE FROM nimbrel_events_head WHERE id = ?1");
            return dropRows && dropHead && dropRows.bind(1, other).run() &&
                   dropHead.bind(1, other).run();
        });
        if (written && moved > 0) {
            NimbrelLog::error(damagedLine(moved, events));
        }
        if (written && adoption.keptHead) {
            // Its kept head went with its rows: the number may be used again.
            if (const auto slot = keptHeadSlot(adoption.stream)) {
                side().write({}, *slot);
            }
        }
        // Taken over, or left whole for a later process: this one's numbers for it stay unused.
        if (locks_) {
            locks_->unlock(adoption.stream);
        }
    }
    adoptions_.clear();
}

void EventJournal::release() {
    adoptions_.clear();
    locks_.reset();  // closing the file lets every lock of it go
}

}  // namespace nimbrel
