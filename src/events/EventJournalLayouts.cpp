// The journal's tables in the layout this version writes, and the earlier layouts brought over.

#include <array>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventJournalDetail.hpp"
#include "events/ExactJson.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel {

using namespace journal_detail;

namespace {

// A row's stream comes last, so that the second layout's rows are copied over as they are.
// The columns readers check are not constrained: what an earlier layout left in them is
// brought over and then judged by the readers.
constexpr const char* kEventsTable =
    "CREATE TABLE IF NOT EXISTS nimbrel_events ("
    " first_seq INTEGER NOT NULL, count INTEGER, records BLOB, checksum INTEGER,"
    " stream INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (stream, first_seq));";
// One row per stream: `id` is the stream.
constexpr const char* kHeadTable =
    "CREATE TABLE IF NOT EXISTS nimbrel_events_head ("
    " id INTEGER PRIMARY KEY, head INTEGER, checksum INTEGER);";
constexpr const char* kSchema =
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
// layout had no damaged table and no layout row; the second no stream column.
struct Table {
    const char* name;
    std::vector<std::string> first;  // empty: the first layout had no such table
    std::vector<std::string> second;
    std::vector<std::string> current;
};

// The rows of these carry their own checksums (EventJournal::checkRow): the store's check at
// opening leaves them out after a clean close. Told when the library loads, before any store
// opens.
[[maybe_unused]] const bool kTenant =
    KeyValueStore::addTenant({{"nimbrel_events", "nimbrel_events_damaged"}, {}});

const std::array<Table, 5>& tables() {
    static const std::array<Table, 5> all{{
        {"nimbrel_events",
         {"first_seq", "count", "records"},
         {"first_seq", "count", "records", "checksum"},
         {"first_seq", "count", "records", "checksum", "stream"}},
        {"nimbrel_events_head",
         {"id", "head"},
         {"id", "head", "checksum"},
         {"id", "head", "checksum"}},
        {"nimbrel_events_refused",
         {"id", "status", "refused_at", "record"},
         {"id", "status", "refused_at", "record"},
         {"id", "status", "refused_at", "record"}},
        {"nimbrel_events_damaged",
         {},
         {"id", "moved_at", "fault", "first_seq", "count", "records", "checksum"},
         {"id", "moved_at", "fault", "first_seq", "count", "records", "checksum"}},
        {"nimbrel_journal", {}, {"id", "layout"}, {"id", "layout"}},
    }};
    return all;
}

using sqlite::Statement;

// The columns of `table`, in order; empty when there is no such table.
std::vector<std::string> columnsOf(sqlite::Connection& db, const char* table) {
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
std::int64_t layoutOf(sqlite::Connection& db) {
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

// Whether every table there is has the shape of `layout` (1, 2 or the current one).
bool shapesMatch(sqlite::Connection& db, std::int64_t layout) {
    for (const Table& table : tables()) {
        std::vector<std::string> found = columnsOf(db, table.name);
        const std::vector<std::string>& expected =
            layout == 1 ? table.first : (layout == 2 ? table.second : table.current);
        if (!found.empty() && found != expected) {
            return false;
        }
    }
    return true;
}

// Renames every journal table there is to "<name>_aside<k>", with the first k that no table
// of that form takes. False when a rename failed; `suffix` says which k it was.
bool renameAside(sqlite::Connection& db, std::string& suffix) {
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
        if (!db.exec(sql)) {
            return false;
        }
    }
    return true;
}

// Brings the first layout's tables over: the checksum columns, and every row and the head
// given the checksum of what they hold. A row whose records do not decode keeps no checksum,
// so that the first reader moves it aside like any damaged row.
bool upgradeFirstLayout(sqlite::Connection& db) {
    if (!columnsOf(db, "nimbrel_events").empty() &&
        !db.exec("ALTER TABLE nimbrel_events ADD COLUMN checksum INTEGER")) {
        return false;
    }
    if (!columnsOf(db, "nimbrel_events_head").empty() &&
        !db.exec("ALTER TABLE nimbrel_events_head ADD COLUMN checksum INTEGER")) {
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

// Brings the second layout's rows and head over: the same numbers, checksums and bytes, all in
// the first stream. Its head table allowed one row only.
bool upgradeSecondLayout(sqlite::Connection& db) {
    const bool events = !columnsOf(db, "nimbrel_events").empty();
    const bool head = !columnsOf(db, "nimbrel_events_head").empty();
    std::string sql;
    if (events) {
        sql += "ALTER TABLE nimbrel_events RENAME TO nimbrel_events_layout2;";
        sql += kEventsTable;
        sql +=
            "INSERT INTO nimbrel_events (first_seq, count, records, checksum, stream) "
            "SELECT first_seq, count, records, checksum, 1 FROM nimbrel_events_layout2;"
            "DROP TABLE nimbrel_events_layout2;";
    }
    if (head) {
        sql += "ALTER TABLE nimbrel_events_head RENAME TO nimbrel_events_head_layout2;";
        sql += kHeadTable;
        sql +=
            "INSERT INTO nimbrel_events_head (id, head, checksum) "
            "SELECT 1, head, checksum FROM nimbrel_events_head_layout2 WHERE id = 1;"
            "DROP TABLE nimbrel_events_head_layout2;";
    }
    return sql.empty() || db.exec(sql);
}

}  // namespace

namespace journal_detail {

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

// The tables in this version's layout: foreign or future ones renamed aside whole, earlier
// layouts brought over. False when the store could not be written.
bool prepareTables(KeyValueStore::Transaction& tx, sqlite::Connection& db,
                   std::vector<std::string>& lines) {
    // Tables this version does not know (another program's, a later version's) are kept
    // whole under other names and never touched again; a fresh journal takes their place.
    const std::int64_t layout = layoutOf(db);
    const bool known =
        layout == 0 || ((layout == 1 || layout == 2 || layout == EventJournal::kLayout) &&
                        shapesMatch(db, layout));
    if (!known) {
        std::string suffix;
        if (!renameAside(db, suffix)) {
            tx.reportFailure();
            return false;
        }
        lines.push_back("알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 (" +
                        (layout > 0 ? "형식 " + std::to_string(layout) + ", " : std::string()) +
                        "nimbrel_events" + suffix + ")");
    }
    if (known && layout == 1 && !upgradeFirstLayout(db)) {
        tx.reportFailure();
        return false;
    }
    if (known && (layout == 1 || layout == 2) && !upgradeSecondLayout(db)) {
        tx.reportFailure();
        return false;
    }
    const std::string schema = std::string(kEventsTable) + kHeadTable + kSchema;
    if (!db.exec(schema)) {
        tx.reportFailure();
        return false;
    }
    Statement mark(db,
                   "INSERT INTO nimbrel_journal (id, layout) VALUES (1, ?1) "
                   "ON CONFLICT (id) DO UPDATE SET layout = excluded.layout");
    return mark && mark.bind(1, EventJournal::kLayout).run();
}

}  // namespace journal_detail
}  // namespace nimbrel
