#include "events/EventJournal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "events/EventRecord.hpp"
#include "events/ExactJson.hpp"
#include "platform/Crc32c.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS nimbrel_events ("
    " first_seq INTEGER PRIMARY KEY, count INTEGER NOT NULL, records BLOB NOT NULL,"
    " checksum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nimbrel_events_head ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), head INTEGER NOT NULL, checksum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nimbrel_events_refused ("
    " id INTEGER PRIMARY KEY, status INTEGER NOT NULL, refused_at REAL NOT NULL,"
    " record BLOB NOT NULL);"
    // Rows as they were found: their columns keep whatever the damage left in them.
    "CREATE TABLE IF NOT EXISTS nimbrel_events_damaged ("
    " id INTEGER PRIMARY KEY, moved_at REAL NOT NULL, fault TEXT NOT NULL,"
    " first_seq, count, records, checksum);"
    "CREATE TABLE IF NOT EXISTS nimbrel_journal ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), layout INTEGER NOT NULL)";

// The journal's tables and the columns each has in the layouts this version reads. The first
// layout had no damaged table and no layout row.
struct Table {
    const char* name;
    std::vector<std::string> first;  // empty: the first layout had no such table
    std::vector<std::string> current;
};

const std::array<Table, 5>& tables() {
    static const std::array<Table, 5> all{{
        {"nimbrel_events",
         {"first_seq", "count", "records"},
         {"first_seq", "count", "records", "checksum"}},
        {"nimbrel_events_head", {"id", "head"}, {"id", "head", "checksum"}},
        {"nimbrel_events_refused",
         {"id", "status", "refused_at", "record"},
         {"id", "status", "refused_at", "record"}},
        {"nimbrel_events_damaged",
         {},
         {"id", "moved_at", "fault", "first_seq", "count", "records", "checksum"}},
        {"nimbrel_journal", {}, {"id", "layout"}},
    }};
    return all;
}

using sqlite::Statement;

// Numbers go to SQLite as signed 64-bit integers; one that does not fit fails the write
// instead of being clamped onto another.
bool fitsSql(std::uint64_t seq) {
    return seq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}
std::int64_t toSql(std::uint64_t seq) {
    return static_cast<std::int64_t>(seq);
}

void putLittleEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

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

// Numbers a journal could have written: a first number and a count of at least one whose end
// stays below the limit.
bool plausible(std::int64_t first, std::int64_t count) {
    return first >= 0 && count > 0 && count <= std::numeric_limits<std::uint32_t>::max() &&
           static_cast<std::uint64_t>(first) <=
               EventJournal::kSeqLimit - static_cast<std::uint64_t>(count);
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

// The store frees a delivered row's pages without overwriting them (each would cost a second
// write); when consent is withdrawn the freed pages are zeroed, so that nothing of the user's
// events stays behind in the file. For the statements run while it lives.
class WipeFreedPages {
  public:
    explicit WipeFreedPages(sqlite3* db) : db_(db) {
        sqlite3_exec(db_, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
    }
    ~WipeFreedPages() { sqlite3_exec(db_, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr); }
    WipeFreedPages(const WipeFreedPages&) = delete;
    WipeFreedPages& operator=(const WipeFreedPages&) = delete;

  private:
    sqlite3* db_;
};

// The stored head: absent when there is none, or nothing when it is not one the journal wrote.
struct StoredHead {
    bool present = false;
    bool valid = false;
    std::uint64_t head = 0;
};

StoredHead readHead(sqlite3* db) {
    StoredHead stored;
    Statement select(db, "SELECT head, checksum FROM nimbrel_events_head WHERE id = 1");
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW) {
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

bool writeHead(sqlite3* db, std::uint64_t head) {
    if (!fitsSql(head)) {
        return false;
    }
    Statement upsert(db,
                     "INSERT INTO nimbrel_events_head (id, head, checksum) VALUES (1, ?1, ?2) "
                     "ON CONFLICT (id) DO UPDATE SET head = excluded.head, "
                     "checksum = excluded.checksum");
    return upsert && upsert.bind(1, toSql(head)).bind(2, std::int64_t{headChecksum(head)}).run();
}

bool insertGroup(sqlite3* db, std::uint64_t firstSeq, std::uint32_t count,
                 std::string_view records) {
    if (!fitsSql(firstSeq + count)) {
        return false;
    }
    Statement insert(db,
                     "INSERT OR REPLACE INTO nimbrel_events (first_seq, count, records, checksum) "
                     "VALUES (?1, ?2, ?3, ?4)");
    return insert && insert.bind(1, toSql(firstSeq))
                         .bind(2, std::int64_t{count})
                         .bindBlob(3, records)
                         .bind(4, std::int64_t{rowChecksum(firstSeq, count, records)})
                         .run();
}

// The end of the last row (0 when there is none); the rows' numbers were checked before.
std::uint64_t rowsEnd(sqlite3* db) {
    Statement last(db,
                   "SELECT first_seq + count FROM nimbrel_events "
                   "ORDER BY first_seq DESC LIMIT 1");
    if (last && sqlite3_step(last.get()) == SQLITE_ROW &&
        sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER) {
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0)));
    }
    return 0;
}

// The columns of `table`, in order; empty when there is no such table.
std::vector<std::string> columnsOf(sqlite3* db, const char* table) {
    std::vector<std::string> columns;
    Statement info(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!info) {
        return columns;
    }
    sqlite::bindText(info.get(), 1, table);
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        columns.push_back(sqlite::columnBytes(info.get(), 0));
    }
    return columns;
}

// The layout the tables are in: 0 for none at all, 1 for the first layout (our tables without
// a layout row), the stored number otherwise; -1 when that number cannot be read.
std::int64_t layoutOf(sqlite3* db) {
    if (columnsOf(db, "nimbrel_journal").empty()) {
        for (const Table& table : tables()) {
            if (!columnsOf(db, table.name).empty()) {
                return 1;
            }
        }
        return 0;
    }
    Statement select(db, "SELECT layout FROM nimbrel_journal WHERE id = 1");
    if (select && sqlite3_step(select.get()) == SQLITE_ROW &&
        sqlite3_column_type(select.get(), 0) == SQLITE_INTEGER) {
        return sqlite3_column_int64(select.get(), 0);
    }
    return -1;
}

// Whether every table there is has the shape of `layout` (1 or the current one).
bool shapesMatch(sqlite3* db, std::int64_t layout) {
    for (const Table& table : tables()) {
        std::vector<std::string> found = columnsOf(db, table.name);
        const std::vector<std::string>& expected = layout == 1 ? table.first : table.current;
        if (!found.empty() && found != expected) {
            return false;
        }
    }
    return true;
}

// Renames every journal table there is to "<name>_aside<k>", with the first k that no table
// of that form takes. False when a rename failed; `suffix` says which k it was.
bool renameAside(sqlite3* db, std::string& suffix) {
    for (int k = 1;; ++k) {
        suffix = "_aside" + std::to_string(k);
        bool taken = false;
        for (const Table& table : tables()) {
            taken = taken || !columnsOf(db, (std::string(table.name) + suffix).c_str()).empty();
        }
        if (!taken) {
            break;
        }
    }
    for (const Table& table : tables()) {
        if (columnsOf(db, table.name).empty()) {
            continue;
        }
        std::string sql = "ALTER TABLE " + std::string(table.name) + " RENAME TO " +
                          std::string(table.name) + suffix;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// Brings the first layout's tables over: the checksum columns, and every row and the head
// given the checksum of what they hold. A row whose records do not decode keeps no checksum,
// so that the first reader moves it aside like any damaged row.
bool upgradeFirstLayout(sqlite3* db) {
    if (!columnsOf(db, "nimbrel_events").empty() &&
        sqlite3_exec(db, "ALTER TABLE nimbrel_events ADD COLUMN checksum INTEGER", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        return false;
    }
    if (!columnsOf(db, "nimbrel_events_head").empty() &&
        sqlite3_exec(db, "ALTER TABLE nimbrel_events_head ADD COLUMN checksum INTEGER", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    Statement select(db, "SELECT first_seq, count, records FROM nimbrel_events");
    Statement update(db, "UPDATE nimbrel_events SET checksum = ?2 WHERE first_seq = ?1");
    if (!select || !update) {
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        std::int64_t first = sqlite3_column_int64(select.get(), 0);
        std::int64_t count = sqlite3_column_int64(select.get(), 1);
        std::string records = sqlite::columnBytes(select.get(), 2);
        if (sqlite3_column_type(select.get(), 1) != SQLITE_INTEGER || !plausible(first, count) ||
            !splitRecords(records, static_cast<std::uint32_t>(count))) {
            continue;
        }
        std::uint32_t crc = rowChecksum(static_cast<std::uint64_t>(first),
                                        static_cast<std::uint32_t>(count), records);
        if (!update.bind(1, first).bind(2, std::int64_t{crc}).run()) {
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        return false;
    }
    // The first layout's head was written by this library: it is taken as it is, if it can be.
    Statement head(db, "SELECT head FROM nimbrel_events_head WHERE id = 1");
    if (head && sqlite3_step(head.get()) == SQLITE_ROW &&
        sqlite3_column_type(head.get(), 0) == SQLITE_INTEGER) {
        std::int64_t value = sqlite3_column_int64(head.get(), 0);
        if (value >= 0 && static_cast<std::uint64_t>(value) <= EventJournal::kSeqLimit) {
            Statement set(db, "UPDATE nimbrel_events_head SET checksum = ?1 WHERE id = 1");
            if (!set ||
                !set.bind(1, std::int64_t{headChecksum(static_cast<std::uint64_t>(value))}).run()) {
                return false;
            }
        }
    }
    return true;
}

// Moves the rows that match `where` (an SQL condition on nimbrel_events) aside as `fault`; adds
// how many rows and events went to `rows` and `events`.
bool moveAsideWhere(sqlite3* db, const std::string& where, const char* fault, std::int64_t& rows,
                    std::int64_t& events) {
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
    return sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string damagedLine(std::int64_t rows, std::int64_t events) {
    return "손상된 이벤트 묶음 " + std::to_string(rows) + "개(이벤트 " + std::to_string(events) +
           "개)를 따로 옮겨 두었습니다";
}

// The earlier layout's whole list, decoded; nothing when there is none or it is unreadable.
std::optional<std::vector<EventPayload>> legacyList(KeyValueStore::Transaction& tx) {
    std::optional<std::string> blob = tx.blob(EventJournal::kLegacyListKey);
    if (!blob) {
        return std::nullopt;
    }
    std::error_code error;
    std::optional<boost::json::value> parsed = ExactJson::parse(*blob, error);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    std::vector<EventPayload> events;
    for (const boost::json::value& item : parsed->get_array()) {
        std::optional<EventPayload> event = EventPayload::decode(item, error);
        if (!event) {
            return std::nullopt;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace

std::uint32_t rowChecksum(std::uint64_t firstSeq, std::uint32_t count, std::string_view records) {
    std::string numbers;
    putLittleEndian(numbers, firstSeq, 8);
    putLittleEndian(numbers, count, 4);
    return crc32c(records, crc32c(numbers));
}

namespace {

// The head kept beside the store: a mark, the head (little-endian) and a CRC-32C over both.
constexpr std::string_view kKeptHeadMark = "nimbrel-head-1";

std::string encodeKeptHead(std::uint64_t head) {
    std::string bytes(kKeptHeadMark);
    putLittleEndian(bytes, head, 8);
    putLittleEndian(bytes, crc32c(bytes), 4);
    return bytes;
}

std::optional<std::uint64_t> decodeKeptHead(std::string_view bytes) {
    const std::size_t size = kKeptHeadMark.size() + 12;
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
    const std::uint64_t checksum = read(kKeptHeadMark.size() + 8, 4);
    if (checksum != crc32c(bytes.substr(0, kKeptHeadMark.size() + 8)) ||
        head > EventJournal::kSeqLimit) {
        return std::nullopt;
    }
    return head;
}

}  // namespace

std::uint32_t headChecksum(std::uint64_t head) {
    std::string bytes = "head";
    putLittleEndian(bytes, head, 8);
    return crc32c(bytes);
}

EventJournal::EventJournal(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

EventJournal::RowFault EventJournal::checkRow(sqlite3_stmt* row, int column, Group& group) {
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
    if (!splitRecords(group.records, group.count)) {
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
        sqlite3* db = tx.db();
        if (!db) {
            return true;
        }
        for (const DamagedRow& row : rows) {
            std::string where = "first_seq = " + std::to_string(row.firstSeq);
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

EventJournal::Pending EventJournal::prepare() {
    Pending pending;
    std::vector<std::string> lines;
    bool written = store_->write([&](KeyValueStore::Transaction& tx) {
        lines.clear();
        sqlite3* db = tx.db();
        if (!db) {
            return true;  // the in-memory fallback keeps nothing across launches anyway
        }
        // Tables this version does not know (another program's, a later version's) are kept
        // whole under other names and never touched again; a fresh journal takes their place.
        const std::int64_t layout = layoutOf(db);
        const bool known =
            layout == 0 || ((layout == 1 || layout == kLayout) && shapesMatch(db, layout));
        if (!known) {
            std::string suffix;
            if (!renameAside(db, suffix)) {
                tx.reportFailure();
                return false;
            }
            lines.push_back(
                "알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 (" +
                (layout > 0 ? "형식 " + std::to_string(layout) + ", " : std::string()) +
                "nimbrel_events" + suffix + ")");
        }
        if (known && layout == 1 && !upgradeFirstLayout(db)) {
            tx.reportFailure();
            return false;
        }
        if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            tx.reportFailure();
            return false;
        }
        Statement mark(db,
                       "INSERT INTO nimbrel_journal (id, layout) VALUES (1, ?1) "
                       "ON CONFLICT (id) DO UPDATE SET layout = excluded.layout");
        if (!mark || !mark.bind(1, kLayout).run()) {
            return false;
        }

        // Numbers no journal could have written: kept aside, so that numbering goes on from
        // what the remaining rows and the head account for.
        std::int64_t rows = 0;
        std::int64_t events = 0;
        if (!moveAsideWhere(db,
                            "typeof(count) != 'integer' OR first_seq < 0 OR count <= 0 OR "
                            "count > 4294967295 OR first_seq > " +
                                std::to_string(kSeqLimit) + " - count",
                            faultName(RowFault::numbers), rows, events)) {
            return false;
        }
        if (rows > 0) {
            lines.push_back(damagedLine(rows, events));
        }

        // A head that fails its checksum or lies past the limit: delivery starts again from
        // the first stored event (some may be sent twice, none is lost).
        StoredHead head = readHead(db);
        if (head.present && !head.valid) {
            Statement first(db, "SELECT min(first_seq) FROM nimbrel_events");
            head.head = 0;
            if (first && sqlite3_step(first.get()) == SQLITE_ROW &&
                sqlite3_column_type(first.get(), 0) == SQLITE_INTEGER) {
                head.head = static_cast<std::uint64_t>(sqlite3_column_int64(first.get(), 0));
            }
            if (!writeHead(db, head.head)) {
                return false;
            }
            lines.push_back("이벤트 전송 위치가 손상되어 저장된 첫 이벤트부터 다시 보냅니다");
        }

        // A list left by the earlier layout becomes the newest group, and its key goes, in the
        // same transaction: moved once, never twice, never lost. An unreadable list stays
        // where it is, as it always did. It is numbered after anything already in the journal
        // (there is none when the store comes from the earlier layout).
        std::uint64_t next = std::max(head.head, rowsEnd(db));
        std::optional<std::vector<EventPayload>> legacy = legacyList(tx);
        if (legacy) {
            std::string records;
            for (const EventPayload& event : *legacy) {
                records += EventRecord::encode(event);
            }
            const auto count = static_cast<std::uint32_t>(legacy->size());
            if (count > 0 && !insertGroup(db, next, count, records)) {
                return false;
            }
            next += count;
            tx.remove(kLegacyListKey);
        }
        pending.head = head.head;
        pending.nextSeq = next;
        return true;
    });
    if (written) {
        // Said once the change is stored, outside the store's lock.
        for (const std::string& line : lines) {
            NimbrelLog::error(line);
        }
        adoptKeptHead(pending);
        return pending;
    }

    // The store could not be written: the numbers as they are, without what is implausible.
    pending = {};
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        StoredHead head = readHead(db);
        pending.head = head.valid ? head.head : 0;
        Statement last(db,
                       "SELECT max(first_seq + count) FROM nimbrel_events WHERE first_seq >= 0 "
                       "AND count > 0 AND first_seq <= ?1 - count");
        std::int64_t end = 0;
        if (last) {
            last.bind(1, toSql(kSeqLimit));
        }
        if (last && sqlite3_step(last.get()) == SQLITE_ROW &&
            sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER) {
            end = std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0));
        }
        pending.nextSeq = std::max(pending.head, static_cast<std::uint64_t>(end));
        return true;
    });
    adoptKeptHead(pending);
    return pending;
}

void EventJournal::adoptKeptHead(Pending& pending) {
    pending.tablesHead = pending.head;
    const std::string record = store_->sideRecord();
    if (record.empty()) {
        return;
    }
    const std::optional<std::uint64_t> kept = decodeKeptHead(record);
    // It counts only within what the tables hold (past them lay events of that launch that
    // were never stored): a fresh journal (set aside, discarded) starts its numbers again, and
    // a head the tables reached since makes it stale. A damaged record is no head at all.
    const std::uint64_t head = kept ? std::min(*kept, pending.nextSeq) : 0;
    if (head > pending.head) {
        pending.head = head;
        headKeptAside_ = true;
        return;
    }
    store_->setSideRecord({});
}

bool EventJournal::keepHead(std::uint64_t head) {
    if (!store_->setSideRecord(encodeKeptHead(head))) {
        return false;
    }
    headKeptAside_ = true;
    return true;
}

bool EventJournal::collectRows(sqlite3_stmt* select, std::vector<Group>& groups,
                               std::vector<DamagedRow>& damaged) {
    std::uint64_t end = 0;  // where the last group read ends
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        Group group;
        RowFault fault = checkRow(select, 0, group);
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
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        std::string sql = std::string("SELECT ") + kRowColumns +
                          " FROM nimbrel_events WHERE first_seq + count > ?1 ORDER BY first_seq";
        Statement select(db, sql.c_str());
        if (!select || !fitsSql(head)) {
            return false;
        }
        select.bind(1, toSql(head));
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

bool EventJournal::apply(const Write& write) {
    const bool committed = store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (db) {
            std::optional<WipeFreedPages> wipe;
            if (write.discardAll) {
                wipe.emplace(db);
                // Consent withdrawn: the damaged rows held events too.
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
                if (count > 0 && !insertGroup(db, firstSeq, count, records)) {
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
                if (!writeHead(db, write.head)) {
                    return false;
                }
                Statement drop(db,
                               "DELETE FROM nimbrel_events WHERE first_seq < ?1 "
                               "AND first_seq + count <= ?1");
                if (!write.keepRows && (!drop || !drop.bind(1, toSql(write.head)).run())) {
                    return false;
                }
            }
        }
        if (!write.setFlag.empty()) {
            tx.setBoolean(write.setFlag, true);
        }
        return true;
    });
    if (committed && headKeptAside_ && (write.moveHead || write.discardAll)) {
        // The tables hold a head at least as far as the kept one now (heads only grow).
        headKeptAside_ = !store_->setSideRecord({});
    }
    return committed;
}

std::vector<EventPayload> EventJournal::refusedEvents() {
    std::vector<EventPayload> events;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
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

bool EventJournal::forgetAll() {
    // The tables in this version's layout first (foreign ones set aside, the first layout
    // brought over): that reads the journal's numbers, never its events.
    const Pending pending = prepare();
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (db) {
            // Past the last stored event; the rows kept aside hold the user's events too.
            Statement damaged(db, "DELETE FROM nimbrel_events_damaged");
            if (!writeHead(db, pending.nextSeq) || !damaged || !damaged.run()) {
                return false;
            }
        }
        tx.remove(kLegacyListKey);
        return true;
    });
}

bool EventJournal::dropDelivered() {
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (!db) {
            return true;
        }
        const StoredHead head = readHead(db);
        if (!head.valid) {
            return true;  // no head to go by: nothing is dropped
        }
        WipeFreedPages wipe(db);
        Statement drop(db,
                       "DELETE FROM nimbrel_events WHERE first_seq < ?1 "
                       "AND first_seq + count <= ?1");
        return drop && drop.bind(1, toSql(head.head)).run();
    });
}

std::vector<EventJournal::Span> EventJournal::readSpans(std::uint64_t head) {
    std::vector<Span> spans;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        // length() of a blob reads its size from the row's header, not its pages.
        Statement select(db,
                         "SELECT first_seq, count, length(records) FROM nimbrel_events "
                         "WHERE first_seq + count > ?1 ORDER BY first_seq");
        if (!select) {
            return false;
        }
        select.bind(1, toSql(head));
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
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        const std::string sql = std::string("SELECT ") + kRowColumns +
                                " FROM nimbrel_events WHERE first_seq >= ?1 AND first_seq < ?2 "
                                "ORDER BY first_seq";
        Statement select(db, sql.c_str());
        if (!select || !fitsSql(from) || !fitsSql(to)) {
            return false;
        }
        select.bind(1, toSql(from)).bind(2, toSql(to));
        // Busy or failing: nothing is taken for missing. A damaged row's numbers are passed
        // over, as they are at a launch.
        read = collectRows(select.get(), groups, damaged);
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
    store_->read([&](sqlite3* db) {
        kept = db != nullptr;
        return true;
    });
    return kept;
}

}  // namespace nimbrel
