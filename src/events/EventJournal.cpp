// EventJournal: the opening transaction (this stream's head, the earlier layout's list, the
// first launch decided, the deferred match's mark), rows with checksums and their checks
// (damaged ones set aside), heads kept beside the store, writes, read-backs, compaction and
// forgetting everything. The streams are in EventJournalStreams.cpp, the tables and the earlier
// layouts in EventJournalLayouts.cpp.
#include "events/EventJournal.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "events/EventJournalDetail.hpp"
#include "events/EventRecord.hpp"
#include "events/SideRecords.hpp"
#include "platform/Crc32c.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel {

using namespace journal_detail;

namespace {

using sqlite::Statement;

// The store frees a delivered row's pages without overwriting them (each would cost a second
// write); when consent is withdrawn the freed pages are zeroed, so that nothing of the user's
// events stays behind in the file. For the statements run while it lives.
class WipeFreedPages {
  public:
    explicit WipeFreedPages(sqlite::Connection& db) : db_(db) {
        db_.exec("PRAGMA secure_delete=ON");
    }
    ~WipeFreedPages() { db_.exec("PRAGMA secure_delete=FAST"); }
    WipeFreedPages(const WipeFreedPages&) = delete;
    WipeFreedPages& operator=(const WipeFreedPages&) = delete;

  private:
    sqlite::Connection& db_;
};

// The stored head: absent when there is none, or nothing when it is not one the journal wrote.
struct StoredHead {
    bool present = false;
    bool valid = false;
    std::uint64_t head = 0;
};

StoredHead readHead(sqlite::Connection& db, std::uint32_t stream) {
    StoredHead stored;
    Statement select(db, "SELECT head, checksum FROM nimbrel_events_head WHERE id = ?1");
    if (!select || sqlite3_step(select.bind(1, std::int64_t{stream}).get()) != SQLITE_ROW) {
        return stored;
    }
    stored.present = true;
    if (sqlite3_column_type(select.get(), 0) != SQLITE_INTEGER ||
        sqlite3_column_type(select.get(), 1) != SQLITE_INTEGER) {
        return stored;
    }
    std::int64_t head = sqlite3_column_int64(select.get(), 0);
    std::int64_t checksum = sqlite3_column_int64(select.get(), 1);
    if (head < 0 || static_cast<std::uint64_t>(head) > EventJournal::kSeqLimit ||
        checksum != std::int64_t{headChecksum(static_cast<std::uint64_t>(head))}) {
        return stored;
    }
    stored.valid = true;
    stored.head = static_cast<std::uint64_t>(head);
    return stored;
}

bool writeHead(sqlite::Connection& db, std::uint32_t stream, std::uint64_t head) {
    if (!fitsSql(head)) {
        return false;
    }
    Statement& upsert = db.kept(
        "INSERT INTO nimbrel_events_head (id, head, checksum) VALUES (?3, ?1, ?2) "
        "ON CONFLICT (id) DO UPDATE SET head = excluded.head, "
        "checksum = excluded.checksum");
    if (!upsert) {
        return false;
    }
    const sqlite::Reset clean(upsert.get());
    return upsert.bind(1, toSql(head))
        .bind(2, std::int64_t{headChecksum(head)})
        .bind(3, std::int64_t{stream})
        .run();
}

// A stream's head kept beside the store, in the slot of its number: a mark, the head and the
// stream (little-endian) and a CRC-32C over them. A stream past the slots keeps none.
constexpr std::string_view kKeptHeadMark = "nimbrel-head-1";

std::string encodeKeptHead(std::uint32_t stream, std::uint64_t head) {
    std::string bytes(kKeptHeadMark);
    putLittleEndian(bytes, head, 8);
    putLittleEndian(bytes, stream, 4);
    putLittleEndian(bytes, crc32c(bytes), 4);
    return bytes;
}

// Stream `stream`'s record in `all` (every slot, as SideRecords::readAll() reads them); empty
// when it has none or no slot.
std::string_view keptHeadBytes(std::string_view all, std::uint32_t stream) {
    const std::optional<std::size_t> slot = keptHeadSlot(stream);
    return slot ? SideRecords::in(all, *slot) : std::string_view();
}

bool decideFirstLaunch(KeyValueStore::Transaction& tx, sqlite::Connection* db, std::uint32_t stream,
                       EventJournal::FirstLaunch& first, std::uint64_t& next,
                       const std::function<bool(std::string_view)>& askerEnded) {
    using Outcome = EventJournal::FirstLaunch::Outcome;
    first.stored = false;
    first.asksAgain = false;
    first.matchMark.clear();
    const bool withdrawn = !first.withdrawnKey.empty() && tx.boolean(first.withdrawnKey);
    const std::string mark = std::to_string(stream);
    if (tx.boolean(first.flagKey)) {
        first.outcome = Outcome::later;
        if (first.matchKey.empty()) {
            return true;
        }
        if (const std::optional<std::string> asker = tx.string(first.matchKey)) {
            if (withdrawn) {
                tx.remove(first.matchKey);  // no match is asked without consent
            } else if (askerEnded(*asker)) {
                tx.setString(first.matchKey, mark);
                first.asksAgain = true;
                first.matchMark = mark;
            }
        }
        return true;
    }
    tx.setBoolean(first.flagKey, true);
    if (withdrawn) {
        first.outcome = Outcome::firstWithoutConsent;  // no consent: no match and no event
        return true;
    }
    first.outcome = Outcome::first;
    if (!first.matchKey.empty()) {
        tx.setString(first.matchKey, mark);
        first.matchMark = mark;
    }
    if (db) {
        if (!insertGroup(*db, stream, next, 1, first.record)) {
            return false;
        }
        ++next;
        first.stored = true;
    }
    return true;
}

}  // namespace

namespace journal_detail {

const char* faultName(EventJournal::RowFault fault) {
    switch (fault) {
        case EventJournal::RowFault::numbers:
            return "numbers";
        case EventJournal::RowFault::checksum:
            return "checksum";
        case EventJournal::RowFault::records:
            return "records";
        case EventJournal::RowFault::overlap:
            return "overlap";
        case EventJournal::RowFault::none:
            break;
    }
    return "none";
}

// Splits a group's records; false when they are not exactly `count` well-formed records.
bool splitRecords(std::string_view records, std::uint32_t count) {
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t size = EventRecord::validate(records.substr(pos));
        if (size == 0) {
            return false;
        }
        pos += size;
    }
    return pos == records.size();
}

bool framedRecords(std::string_view records, std::uint32_t count) {
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (records.size() - pos < EventRecord::kFixedSize) {
            return false;
        }
        const std::size_t size = EventRecord::sizeAt(records.data() + pos);
        if (size < EventRecord::kFixedSize || size > records.size() - pos) {
            return false;
        }
        pos += size;
    }
    return pos == records.size();
}

// The records of `group` from `head` on: the delivered ones are not stored again.
std::string_view fromHead(const EventJournal::Group& group, std::uint64_t head,
                          std::uint64_t& firstSeq, std::uint32_t& count) {
    std::string_view records = group.records;
    firstSeq = group.firstSeq;
    count = group.count;
    while (firstSeq < head && count > 0) {
        records.remove_prefix(EventRecord::validate(records));
        ++firstSeq;
        --count;
    }
    return records;
}

bool insertGroup(sqlite::Connection& db, std::uint32_t stream, std::uint64_t firstSeq,
                 std::uint32_t count, std::string_view records) {
    if (!fitsSql(firstSeq + count)) {
        return false;
    }
    Statement& insert = db.kept(
        "INSERT OR REPLACE INTO nimbrel_events "
        "(first_seq, count, records, checksum, stream) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) {
        return false;
    }
    const sqlite::Reset clean(insert.get());  // the records are bound without a copy
    return insert.bind(1, toSql(firstSeq))
        .bind(2, std::int64_t{count})
        .bindBlob(3, records)
        .bind(4, std::int64_t{rowChecksum(firstSeq, count, records)})
        .bind(5, std::int64_t{stream})
        .run();
}

// The end of the stream's last row (0 when there is none); its numbers were checked before.
std::uint64_t rowsEnd(sqlite::Connection& db, std::uint32_t stream) {
    Statement last(db,
                   "SELECT first_seq + count FROM nimbrel_events WHERE stream = ?1 "
                   "ORDER BY first_seq DESC LIMIT 1");
    if (last && sqlite3_step(last.bind(1, std::int64_t{stream}).get()) == SQLITE_ROW &&
        sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER) {
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0)));
    }
    return 0;
}

// Moves the rows that match `where` (an SQL condition on nimbrel_events) aside as `fault`; adds
// how many rows and events went to `rows` and `events`.
bool moveAsideWhere(sqlite::Connection& db, const std::string& where, const char* fault,
                    std::int64_t& rows, std::int64_t& events) {
    std::string tally =
        "SELECT count(*), total(CASE WHEN typeof(count) = 'integer' AND count > 0 "
        "AND count <= 4294967295 THEN count ELSE 0 END) FROM nimbrel_events WHERE " +
        where;
    Statement count(db, tally.c_str());
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return false;
    }
    std::int64_t found = sqlite3_column_int64(count.get(), 0);
    if (found == 0) {
        return true;
    }
    rows += found;
    events += static_cast<std::int64_t>(sqlite3_column_double(count.get(), 1));
    std::string move =
        "INSERT INTO nimbrel_events_damaged (moved_at, fault, first_seq, count, records, "
        "checksum) SELECT ?1, ?2, first_seq, count, records, checksum FROM nimbrel_events "
        "WHERE " +
        where;
    Statement insert(db, move.c_str());
    if (!insert) {
        return false;
    }
    insert.bind(1, EventPayload::now());
    sqlite::bindText(insert.get(), 2, fault);
    if (!insert.run()) {
        return false;
    }
    std::string drop = "DELETE FROM nimbrel_events WHERE " + where;
    return db.exec(drop);
}

std::string damagedLine(std::int64_t rows, std::int64_t events) {
    return "손상된 이벤트 묶음 " + std::to_string(rows) + "개(이벤트 " + std::to_string(events) +
           "개)를 따로 옮겨 두었습니다";
}

std::optional<std::size_t> keptHeadSlot(std::uint32_t stream) {
    if (stream >= SideRecords::kSlots) {
        return std::nullopt;
    }
    return std::size_t{stream};
}

bool keptHeadPresent(std::string_view all, std::uint32_t stream) {
    return !keptHeadBytes(all, stream).empty();
}

std::optional<std::uint64_t> decodeKeptHead(std::string_view all, std::uint32_t stream) {
    const std::string_view bytes = keptHeadBytes(all, stream);
    const std::size_t size = kKeptHeadMark.size() + 16;
    if (bytes.size() < size || bytes.substr(0, kKeptHeadMark.size()) != kKeptHeadMark) {
        return std::nullopt;
    }
    auto read = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value =
                (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    const std::uint64_t head = read(kKeptHeadMark.size(), 8);
    const std::uint64_t owner = read(kKeptHeadMark.size() + 8, 4);
    const std::uint64_t checksum = read(kKeptHeadMark.size() + 12, 4);
    if (checksum != crc32c(bytes.substr(0, size - 4)) || owner != stream ||
        head > EventJournal::kSeqLimit) {
        return std::nullopt;
    }
    return head;
}

// Moves the stream's rows with numbers no journal could have written aside, so that numbering
// goes on from what the remaining rows and the head account for.
bool setAsideImplausible(sqlite::Connection& db, std::uint32_t stream,
                         std::vector<std::string>& lines) {
    std::int64_t rows = 0;
    std::int64_t events = 0;
    if (!moveAsideWhere(db,
                        "stream = " + std::to_string(stream) +
                            " AND (typeof(count) != 'integer' OR typeof(first_seq) != 'integer' "
                            "OR first_seq < 0 OR count <= 0 OR count > 4294967295 OR first_seq > " +
                            std::to_string(EventJournal::kSeqLimit) + " - count)",
                        faultName(EventJournal::RowFault::numbers), rows, events)) {
        return false;
    }
    if (rows > 0) {
        lines.push_back(damagedLine(rows, events));
    }
    return true;
}

// The stream's head; one that fails its checksum or lies past the limit is replaced by the
// stream's first stored number, so that delivery starts again there (some events may be sent
// twice, none is lost). A stream without a head row gets one, so that other processes see it.
bool streamHead(sqlite::Connection& db, std::uint32_t stream, std::uint64_t& head,
                std::vector<std::string>* lines) {
    StoredHead stored = readHead(db, stream);
    head = stored.head;
    if (stored.present && stored.valid) {
        return true;
    }
    head = 0;
    if (stored.present) {
        Statement first(db, "SELECT min(first_seq) FROM nimbrel_events WHERE stream = ?1");
        if (first && sqlite3_step(first.bind(1, std::int64_t{stream}).get()) == SQLITE_ROW &&
            sqlite3_column_type(first.get(), 0) == SQLITE_INTEGER) {
            head = static_cast<std::uint64_t>(sqlite3_column_int64(first.get(), 0));
        }
        if (lines) {
            lines->push_back("이벤트 전송 위치가 손상되어 저장된 첫 이벤트부터 다시 보냅니다");
        }
    }
    return writeHead(db, stream, head);
}

}  // namespace journal_detail

std::uint32_t rowChecksum(std::uint64_t firstSeq, std::uint32_t count, std::string_view records) {
    std::string numbers;
    putLittleEndian(numbers, firstSeq, 8);
    putLittleEndian(numbers, count, 4);
    return crc32c(records, crc32c(numbers));
}

std::uint32_t headChecksum(std::uint64_t head) {
    std::string bytes = "head";
    putLittleEndian(bytes, head, 8);
    return crc32c(bytes);
}

EventJournal::RowFault EventJournal::checkRow(sqlite3_stmt* row, int column, Group& group,
                                              bool own) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER ||
        sqlite3_column_type(row, column + 1) != SQLITE_INTEGER) {
        return RowFault::numbers;
    }
    std::int64_t first = sqlite3_column_int64(row, column);
    std::int64_t count = sqlite3_column_int64(row, column + 1);
    if (!plausible(first, count)) {
        return RowFault::numbers;
    }
    group.firstSeq = static_cast<std::uint64_t>(first);
    group.count = static_cast<std::uint32_t>(count);
    group.records = sqlite::columnBytes(row, column + 2);
    if (sqlite3_column_type(row, column + 3) != SQLITE_INTEGER ||
        sqlite3_column_int64(row, column + 3) !=
            std::int64_t{rowChecksum(group.firstSeq, group.count, group.records)}) {
        return RowFault::checksum;
    }
    // A matching checksum over records that do not split is rare (a row made to match), but a
    // reader hands on only what decodes.
    if (own ? !framedRecords(group.records, group.count)
            : !splitRecords(group.records, group.count)) {
        return RowFault::records;
    }
    return RowFault::none;
}

bool EventJournal::setAside(const std::vector<DamagedRow>& rows) {
    if (rows.empty()) {
        return true;
    }
    std::int64_t moved = 0;
    std::int64_t events = 0;
    bool ok = store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite::Connection* lent = tx.sql();
        if (!lent) {
            return true;
        }
        sqlite::Connection& db = *lent;
        for (const DamagedRow& row : rows) {
            std::string where = "stream = " + std::to_string(stream_) +
                                " AND first_seq = " + std::to_string(row.firstSeq);
            if (!moveAsideWhere(db, where, faultName(row.fault), moved, events)) {
                return false;
            }
        }
        return true;
    });
    if (ok && moved > 0) {
        NimbrelLog::error(damagedLine(moved, events));
    }
    return ok;
}

EventJournal::EventJournal(std::shared_ptr<KeyValueStore> store, bool shared)
    : store_(std::move(store)), shared_(shared) {}

EventJournal::~EventJournal() = default;

const std::string& EventJournal::storePath() {
    if (!storePath_) {
        std::string path;
        store_->read([&](sqlite::Connection& db) {
            path = db.fileName();
            return true;
        });
        storePath_ = std::move(path);
    }
    return *storePath_;
}

SideRecords& EventJournal::side() {
    if (!side_) {
        side_.emplace(storePath());
    }
    return *side_;
}

EventJournal::Pending EventJournal::prepare(FirstLaunch* firstLaunch) {
    claimStream();
    Pending pending;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> probed;  // ended streams whose locks this transaction took
    // Heads kept beside the store (a full disk); read before the store's lock is taken. The
    // file's space is taken first, while there is some.
    side().reserve();
    const std::string kept = side().readAll();
    std::vector<std::uint32_t> dropped;  // ended streams with nothing pending, gone now
    std::uint64_t ownEnd = 0;            // past this stream's own stored events
    bool written = store_->write([&](KeyValueStore::Transaction& tx) {
        if (!withdrawnKey_.empty()) {
            withdrawn_ = tx.boolean(withdrawnKey_);
        }
        lines.clear();
        adoptions_.clear();
        dropped.clear();
        pending = {};
        sqlite::Connection* lent = tx.sql();
        if (!lent) {
            // The in-memory fallback keeps nothing across launches anyway.
            return !firstLaunch ||
                   decideFirstLaunch(tx, lent, stream_, *firstLaunch, pending.nextSeq,
                                     [](std::string_view) { return true; });
        }
        sqlite::Connection& db = *lent;
        if (!prepareTables(tx, db, lines) || !setAsideImplausible(db, stream_, lines)) {
            return false;
        }
        std::uint64_t head = 0;
        if (!streamHead(db, stream_, head, &lines)) {
            return false;
        }

        // A list left by the earlier layout becomes the newest group, and its key goes, in the
        // same transaction: moved once, never twice, never lost. An unreadable list stays
        // where it is, as it always did. It is numbered after anything already in the journal
        // (there is none when the store comes from the earlier layout).
        std::uint64_t next = std::max(head, rowsEnd(db, stream_));
        std::optional<std::vector<EventPayload>> legacy = legacyList(tx);
        if (legacy) {
            std::string records;
            for (const EventPayload& event : *legacy) {
                records += EventRecord::encode(event);
            }
            const auto count = static_cast<std::uint32_t>(legacy->size());
            if (count > 0 && !insertGroup(db, stream_, next, count, records)) {
                return false;
            }
            next += count;
            tx.remove(kLegacyListKey);
        }
        ownEnd = next;

        // The ended streams' pending numbers come right after this stream's own.
        if (locks_ && !reserveEndedStreams(db, kept, next, probed, dropped, lines)) {
            return false;
        }
        if (firstLaunch &&
            !decideFirstLaunch(tx, lent, stream_, *firstLaunch, next, [&](std::string_view asker) {
                return streamEnded(db, asker, probed);
            })) {
            return false;
        }
        pending.head = head;
        pending.nextSeq = next;
        return true;
    });
    settleEndedStreams(written, kept, probed, dropped);
    if (written) {
        // Said once the change is stored, outside the store's lock.
        for (const std::string& line : lines) {
            NimbrelLog::error(line);
        }
        adoptKeptHead(pending, ownEnd, kept);
        ownFrom_ = ownEnd;
        return pending;
    }
    adoptions_.clear();
    if (firstLaunch) {
        // Nothing was decided: what the transaction found is undone with it.
        firstLaunch->outcome = FirstLaunch::Outcome::undecided;
        firstLaunch->stored = false;
        firstLaunch->asksAgain = false;
        firstLaunch->matchMark.clear();
    }

    // The store could not be written: the numbers as they are, without what is implausible.
    pending = {};
    store_->read([&](sqlite::Connection& db) {
        StoredHead head = readHead(db, stream_);
        pending.head = head.valid ? head.head : 0;
        Statement last(db,
                       "SELECT max(first_seq + count) FROM nimbrel_events WHERE stream = ?2 "
                       "AND first_seq >= 0 AND count > 0 AND first_seq <= ?1 - count");
        std::int64_t end = 0;
        if (last) {
            last.bind(1, toSql(kSeqLimit)).bind(2, std::int64_t{stream_});
        }
        if (last && sqlite3_step(last.get()) == SQLITE_ROW &&
            sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER) {
            end = std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0));
        }
        pending.nextSeq = std::max(pending.head, static_cast<std::uint64_t>(end));
        return true;
    });
    adoptKeptHead(pending, pending.nextSeq, kept);
    ownFrom_ = pending.nextSeq;
    return pending;
}

void EventJournal::adoptKeptHead(Pending& pending, std::uint64_t ownEnd, std::string_view kept) {
    pending.tablesHead = pending.head;
    if (!keptHeadPresent(kept, stream_)) {
        return;
    }
    const std::optional<std::uint64_t> keptHead = decodeKeptHead(kept, stream_);
    // It counts only within this stream's own rows (past them lay events of that launch that
    // were never stored, then the numbers kept for streams taken over): a fresh journal (set
    // aside, discarded) starts its numbers again, and a head the tables reached since makes it
    // stale. A damaged record, or one of another stream, is no head at all.
    const std::uint64_t head = keptHead ? std::min(*keptHead, ownEnd) : 0;
    if (head > pending.head) {
        pending.head = head;
        headKeptAside_ = true;
        return;
    }
    clearKeptHead(kept, stream_);
}

void EventJournal::clearKeptHead(std::string_view kept, std::uint32_t stream) {
    if (const auto slot = keptHeadSlot(stream); slot && keptHeadPresent(kept, stream)) {
        side().write({}, *slot);
    }
}

bool EventJournal::keepHead(std::uint64_t head) {
    const std::optional<std::size_t> slot = keptHeadSlot(stream_);
    if (!slot || !side().write(encodeKeptHead(stream_, head), *slot)) {
        return false;
    }
    headKeptAside_ = true;
    return true;
}

bool EventJournal::collectRows(sqlite3_stmt* select, std::vector<Group>& groups,
                               std::vector<DamagedRow>& damaged, std::uint64_t ownFrom) {
    std::uint64_t end = 0;  // where the last group read ends
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        Group group;
        const std::int64_t first = sqlite3_column_int64(select, 0);
        RowFault fault =
            checkRow(select, 0, group, first >= 0 && static_cast<std::uint64_t>(first) >= ownFrom);
        if (fault == RowFault::none && group.firstSeq < end) {
            fault = RowFault::overlap;
        }
        if (fault != RowFault::none) {
            damaged.push_back(
                {sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1), fault});
            continue;
        }
        end = group.firstSeq + group.count;
        groups.push_back(std::move(group));
    }
    return rc == SQLITE_DONE;
}

std::vector<EventJournal::Group> EventJournal::readGroups(std::uint64_t head) {
    std::vector<Group> groups;
    std::vector<DamagedRow> damaged;
    store_->read([&](sqlite::Connection& db) {
        std::string sql = std::string("SELECT ") + kRowColumns +
                          " FROM nimbrel_events WHERE stream = ?2 AND first_seq + count > ?1 "
                          "ORDER BY first_seq";
        Statement select(db, sql.c_str());
        if (!select || !fitsSql(head)) {
            return false;
        }
        select.bind(1, toSql(head)).bind(2, std::int64_t{stream_});
        collectRows(select.get(), groups, damaged);
        return true;
    });
    // Kept, but out of the pending table: read once, reported once. When the store cannot be
    // written now, they are found again on the next read.
    setAside(damaged);
    return groups;
}

EventJournal::Pending EventJournal::open() {
    Pending pending = prepare();
    pending.groups = readGroups(pending.head);
    return pending;
}

namespace {

// After a burst is delivered its rows' pages are all free: with this much free and no row
// left, the file gives them back. The log then reaches the file with only the pages still in
// use, and the file does not keep a burst's size.
constexpr std::int64_t kCompactFreeBytes = 4 * 1024 * 1024;

bool emptyWithFreePages(sqlite::Connection& db) {
    Statement& select = db.kept(
        "SELECT NOT EXISTS (SELECT 1 FROM nimbrel_events), "
        "(SELECT freelist_count FROM pragma_freelist_count), "
        "(SELECT page_size FROM pragma_page_size)");
    if (!select) {
        return false;
    }
    const sqlite::Reset done(select.get());  // a statement left open would hold off VACUUM
    return sqlite3_step(select.get()) == SQLITE_ROW && sqlite3_column_int(select.get(), 0) == 1 &&
           sqlite3_column_int64(select.get(), 1) * sqlite3_column_int64(select.get(), 2) >=
               kCompactFreeBytes;
}

}  // namespace

bool EventJournal::apply(const Write& write) {
    bool compact = false;
    const bool committed = store_->write([&](KeyValueStore::Transaction& tx) {
        if (!withdrawnKey_.empty()) {
            withdrawn_ = tx.boolean(withdrawnKey_);
        }
        if (sqlite::Connection* lent = tx.sql()) {
            sqlite::Connection& db = *lent;
            std::optional<WipeFreedPages> wipe;
            if (write.discardAll) {
                wipe.emplace(db);
                // Consent withdrawn: every stream's events go (those of processes still running
                // too: they read the consent again before they deliver), and the damaged rows
                // held events too.
                Statement clear(db, "DELETE FROM nimbrel_events");
                Statement clearDamaged(db, "DELETE FROM nimbrel_events_damaged");
                if (!clear.run() || !clearDamaged.run()) {
                    return false;
                }
            }
            for (const Group* group : write.groups) {
                std::uint64_t firstSeq = 0;
                std::uint32_t count = 0;
                std::string_view records = fromHead(*group, write.head, firstSeq, count);
                if (count > 0 && !insertGroup(db, stream_, firstSeq, count, records)) {
                    return false;
                }
            }
            for (const Refused& refused : write.refused) {
                Statement insert(db,
                                 "INSERT INTO nimbrel_events_refused (status, refused_at, record) "
                                 "VALUES (?1, ?2, ?3)");
                if (!insert) {
                    return false;
                }
                if (!insert.bind(1, std::int64_t{refused.status})
                         .bind(2, EventPayload::now())
                         .bindBlob(3, refused.record)
                         .run()) {
                    return false;
                }
            }
            if (write.moveHead || write.discardAll) {
                if (!writeHead(db, stream_, write.head)) {
                    return false;
                }
                if (!write.keepRows) {
                    Statement& drop = db.kept(
                        "DELETE FROM nimbrel_events WHERE stream = ?2 AND first_seq < ?1 "
                        "AND first_seq + count <= ?1");
                    if (!drop ||
                        !drop.bind(1, toSql(write.head)).bind(2, std::int64_t{stream_}).run()) {
                        return false;
                    }
                }
                // Not after withdrawn consent, whose freed pages are wiped as they are.
                compact = !write.keepRows && !write.discardAll && db.changes() > 0 &&
                          emptyWithFreePages(db);
            }
        }
        if (!write.setFlag.empty()) {
            tx.setBoolean(write.setFlag, true);
        }
        return true;
    });
    if (committed && compact) {
        // Outside any transaction (VACUUM costs what the file still holds); the store's
        // checkpoint then starts its log over. Not now when another process's lock or a full
        // disk is in the way: a later burst's delivery tries again.
        store_->read([](sqlite::Connection& db) { return db.exec("VACUUM"); });
    }
    if (committed && headKeptAside_ && (write.moveHead || write.discardAll)) {
        // The tables hold a head at least as far as the kept one now (heads only grow).
        headKeptAside_ = !side().write({}, keptHeadSlot(stream_).value_or(0));
    }
    return committed;
}

std::vector<EventPayload> EventJournal::refusedEvents() {
    std::vector<EventPayload> events;
    store_->read([&](sqlite::Connection& db) {
        Statement select(db, "SELECT record FROM nimbrel_events_refused ORDER BY id");
        while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
            std::string record = sqlite::columnBytes(select.get(), 0);
            if (EventRecord::validate(record) == record.size() && !record.empty()) {
                events.push_back(EventRecord::decode(record));
            }
        }
        return true;
    });
    return events;
}

std::int64_t EventJournal::storedRows() {
    std::int64_t rows = -1;
    store_->read([&](sqlite::Connection& db) {
        Statement count(db, "SELECT count(*) FROM nimbrel_events");
        if (count && sqlite3_step(count.get()) == SQLITE_ROW) {
            rows = sqlite3_column_int64(count.get(), 0);
        }
        return true;
    });
    return rows;
}

namespace {

// Every stream with its head, as the head table has them (a head that is not one the journal
// wrote counts as none: nothing of that stream is dropped).
std::vector<std::pair<std::uint32_t, StoredHead>> allHeads(sqlite::Connection& db) {
    std::vector<std::pair<std::uint32_t, StoredHead>> heads;
    Statement select(db, "SELECT id FROM nimbrel_events_head ORDER BY id");
    while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(select.get(), 0);
        if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) {
            heads.emplace_back(static_cast<std::uint32_t>(id), StoredHead{});
        }
    }
    for (auto& [stream, head] : heads) {
        head = readHead(db, stream);
    }
    return heads;
}

}  // namespace

bool EventJournal::forgetAll() {
    std::vector<std::string> lines;
    const bool written = store_->write([&](KeyValueStore::Transaction& tx) {
        lines.clear();
        if (sqlite::Connection* lent = tx.sql()) {
            sqlite::Connection& db = *lent;
            // The tables in this version's layout first (foreign ones set aside, earlier layouts
            // brought over): that reads the journal's numbers, never its events.
            if (!prepareTables(tx, db, lines)) {
                return false;
            }
            // A stream kept before heads were per stream has rows but may have no head yet.
            std::uint64_t first = 0;
            if (!readHead(db, kFirstStream).present &&
                !streamHead(db, kFirstStream, first, nullptr)) {
                return false;
            }
            // The earlier layout's list goes the way every opening brings it: a row of its own
            // (behind the head at once, like the rest).
            if (std::optional<std::vector<EventPayload>> legacy = legacyList(tx);
                legacy && !legacy->empty()) {
                std::string records;
                for (const EventPayload& event : *legacy) {
                    records += EventRecord::encode(event);
                }
                const std::uint64_t at =
                    std::max(readHead(db, kFirstStream).head, rowsEnd(db, kFirstStream));
                if (!insertGroup(db, kFirstStream, at, static_cast<std::uint32_t>(legacy->size()),
                                 records)) {
                    return false;
                }
            }
            // Every stream's head past its last stored event, the running processes' too (they
            // read the consent again before they deliver); the rows kept aside hold the
            // user's events too.
            for (const auto& [stream, head] : allHeads(db)) {
                const std::uint64_t end = std::max(head.valid ? head.head : 0, rowsEnd(db, stream));
                if (!writeHead(db, stream, end)) {
                    return false;
                }
            }
            Statement damaged(db, "DELETE FROM nimbrel_events_damaged");
            if (!damaged || !damaged.run()) {
                return false;
            }
        }
        tx.remove(kLegacyListKey);
        return true;
    });
    if (written) {
        for (const std::string& line : lines) {
            NimbrelLog::error(line);
        }
    }
    return written;
}

bool EventJournal::dropDelivered() {
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite::Connection* lent = tx.sql();
        if (!lent) {
            return true;
        }
        sqlite::Connection& db = *lent;
        WipeFreedPages wipe(db);
        Statement drop(db,
                       "DELETE FROM nimbrel_events WHERE stream = ?2 AND first_seq < ?1 "
                       "AND first_seq + count <= ?1");
        if (!drop) {
            return false;
        }
        for (const auto& [stream, head] : allHeads(db)) {
            if (head.valid && !drop.bind(1, toSql(head.head)).bind(2, std::int64_t{stream}).run()) {
                return false;  // a stream without a head to go by keeps its rows
            }
        }
        return true;
    });
}

std::vector<EventJournal::Span> EventJournal::readSpans(std::uint64_t head) {
    std::vector<Span> spans;
    store_->read([&](sqlite::Connection& db) {
        // length() of a blob reads its size from the row's header, not its pages.
        Statement select(db,
                         "SELECT first_seq, count, length(records) FROM nimbrel_events "
                         "WHERE stream = ?2 AND first_seq + count > ?1 ORDER BY first_seq");
        if (!select) {
            return false;
        }
        select.bind(1, toSql(head)).bind(2, std::int64_t{stream_});
        std::uint64_t end = 0;
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            std::int64_t first = sqlite3_column_int64(select.get(), 0);
            std::int64_t count = sqlite3_column_int64(select.get(), 1);
            std::int64_t bytes = sqlite3_column_int64(select.get(), 2);
            if (first < 0 || count <= 0 || count > std::numeric_limits<std::uint32_t>::max() ||
                bytes < 0 || static_cast<std::uint64_t>(first) < end) {
                continue;  // not a group this journal wrote
            }
            spans.push_back({static_cast<std::uint64_t>(first), static_cast<std::uint32_t>(count),
                             static_cast<std::size_t>(bytes)});
            end = static_cast<std::uint64_t>(first + count);
        }
        return true;
    });
    return spans;
}

std::optional<std::vector<EventJournal::Group>> EventJournal::readGroupsBetween(std::uint64_t from,
                                                                                std::uint64_t to) {
    std::vector<Group> groups;
    std::vector<DamagedRow> damaged;
    bool read = false;
    store_->read([&](sqlite::Connection& db) {
        const std::string sql = std::string("SELECT ") + kRowColumns +
                                " FROM nimbrel_events WHERE stream = ?3 AND first_seq >= ?1 "
                                "AND first_seq < ?2 ORDER BY first_seq";
        Statement select(db, sql.c_str());
        if (!select || !fitsSql(from) || !fitsSql(to)) {
            return false;
        }
        select.bind(1, toSql(from)).bind(2, toSql(to)).bind(3, std::int64_t{stream_});
        // Busy or failing: nothing is taken for missing. A damaged row's numbers are passed
        // over, as they are at a launch.
        read = collectRows(select.get(), groups, damaged, ownFrom_);
        return true;
    });
    setAside(damaged);
    if (!read) {
        return std::nullopt;
    }
    return groups;
}

bool EventJournal::keepsEvents() {
    bool kept = false;
    store_->read([&](sqlite::Connection&) {
        kept = true;
        return true;
    });
    return kept;
}

}  // namespace nimbrel
