// The emulator's SQLite store: apps and keys, the request log, links, clicks and their
// matching to installs, deliveries, and the console's views of its tables.
#include "emulator/Store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "emulator/Wire.hpp"

namespace nimbrel::emulator::detail {
namespace {

// The constructor runs the whole script on every opening, so each statement has to tolerate
// objects that already exist. The clicks and installs tables refer to each other; SQLite looks up
// a foreign key's target when rows are written, not when the table is made, so either may come
// first. A NULL clicks.install_id means the click is still open for matching. The link_id in
// events carries no REFERENCES, so an event may name a link that is not stored here.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS apps (
    id INTEGER PRIMARY KEY,
    api_key TEXT NOT NULL UNIQUE,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS links (
    id INTEGER PRIMARY KEY,
    app_id INTEGER NOT NULL REFERENCES apps(id),
    short_code TEXT NOT NULL UNIQUE,
    path TEXT NOT NULL,
    params TEXT NOT NULL,
    campaign TEXT,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS clicks (
    id INTEGER PRIMARY KEY,
    link_id INTEGER NOT NULL REFERENCES links(id),
    clicked_at REAL NOT NULL,
    fp TEXT NOT NULL UNIQUE,
    user_agent TEXT NOT NULL,
    accept_language TEXT NOT NULL,
    remote_address TEXT NOT NULL,
    os TEXT NOT NULL,
    model TEXT NOT NULL,
    language TEXT NOT NULL,
    install_id INTEGER REFERENCES installs(id)
);
CREATE TABLE IF NOT EXISTS installs (
    id INTEGER PRIMARY KEY,
    app_id INTEGER NOT NULL REFERENCES apps(id),
    opened_at REAL NOT NULL,
    device_info TEXT NOT NULL,
    fp TEXT,
    is_first_launch INTEGER NOT NULL,
    click_id INTEGER REFERENCES clicks(id),
    matched_by TEXT,
    peer_address TEXT NOT NULL DEFAULT '',
    peer_port INTEGER NOT NULL DEFAULT 0,
    user_agent TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deliveries (
    id INTEGER PRIMARY KEY,
    app_id INTEGER NOT NULL REFERENCES apps(id),
    received_at REAL NOT NULL,
    batch INTEGER NOT NULL,
    event_count INTEGER NOT NULL,
    peer_address TEXT NOT NULL DEFAULT '',
    peer_port INTEGER NOT NULL DEFAULT 0,
    user_agent TEXT NOT NULL DEFAULT '',
    install_id INTEGER REFERENCES installs(id),
    install_by TEXT
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    delivery_id INTEGER NOT NULL REFERENCES deliveries(id),
    name TEXT NOT NULL,
    link_id INTEGER NOT NULL,
    data TEXT
);
CREATE TABLE IF NOT EXISTS resolves (
    id INTEGER PRIMARY KEY,
    app_id INTEGER NOT NULL REFERENCES apps(id),
    short_code TEXT NOT NULL,
    matched INTEGER NOT NULL,
    resolved_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS requests (
    id INTEGER PRIMARY KEY,
    received_at REAL NOT NULL,
    method TEXT NOT NULL,
    path TEXT NOT NULL,
    status INTEGER NOT NULL,
    armed_failure INTEGER NOT NULL,
    key_prefix TEXT,
    size INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS clicks_open ON clicks(install_id, clicked_at);
CREATE INDEX IF NOT EXISTS clicks_link ON clicks(link_id);
)sql";

// Columns added since the first release of the database: a file written by an older emulator
// gets them on opening (CREATE TABLE IF NOT EXISTS leaves an existing table as it was).
struct AddedColumn {
    // Must be a table that kSchema creates, since ALTER TABLE runs on it straight after the
    // schema.
    const char* table;
    const char* name;
    // SQLite's ADD COLUMN refuses NOT NULL without a non-null default, and with foreign keys on, a
    // REFERENCES column has to default to NULL. New entries need to fit both rules.
    const char* definition;
};
// Each entry is also written out in kSchema: a new file gets the column from there and an old one
// from here. A column added to an existing table therefore belongs in both places, with the same
// definition.
constexpr AddedColumn kAddedColumns[] = {
    {"installs", "peer_address", "TEXT NOT NULL DEFAULT ''"},
    {"installs", "peer_port", "INTEGER NOT NULL DEFAULT 0"},
    {"installs", "user_agent", "TEXT NOT NULL DEFAULT ''"},
    {"deliveries", "peer_address", "TEXT NOT NULL DEFAULT ''"},
    {"deliveries", "peer_port", "INTEGER NOT NULL DEFAULT 0"},
    {"deliveries", "user_agent", "TEXT NOT NULL DEFAULT ''"},
    {"deliveries", "install_id", "INTEGER REFERENCES installs(id)"},
    {"deliveries", "install_by", "TEXT"},
};

// Indexes over added columns, made once the columns exist.
constexpr const char* kLaterIndexes = R"sql(
CREATE INDEX IF NOT EXISTS installs_peer ON installs(app_id, peer_address, user_agent);
CREATE INDEX IF NOT EXISTS events_name ON events(name, link_id);
)sql";

// Reads the connection's most recent error, so it has to be called before anything else uses that
// connection.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Runs every statement in the text, in order, and stops at the first that fails. It offers no
// binding, so its callers pass constant SQL.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        // SQLite allocated the message, so it is copied first and then released here; freeing a
        // null pointer does nothing.
        sqlite3_free(message);
        throw std::runtime_error("sqlite: " + text);
    }
}

// A write transaction, rolled back unless commit() succeeds: a throw midway leaves no trace.
class Transaction {
  public:
    // IMMEDIATE takes the write lock at once, so what the transaction reads cannot be changed by
    // another connection before it writes. If BEGIN itself throws, the destructor does not run and
    // no stray ROLLBACK is sent.
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    // Callers declare their statements after the transaction, so those are finalized before this
    // runs, and the mutex guard before it, so the lock is still held during the rollback.
    ~Transaction() {
        if (!committed_) {
            // Calls SQLite directly instead of exec(), because a destructor that runs while an
            // exception unwinds must not throw another.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        // If COMMIT fails, exec() throws before the flag is set, and the destructor then rolls
        // back.
        exec(db_, "COMMIT");
        committed_ = true;
    }

  private:
    sqlite3* db_;
    bool committed_ = false;
};

// A prepared statement: parameters are only ever bound, never spliced into the SQL text.
class Statement {
  public:
    // When preparing fails SQLite leaves stmt_ null, so throwing from here leaks nothing although
    // the destructor will not run. Just the first statement in the text is compiled; scripts with
    // several go through exec().
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            fail(db, "prepare");
        }
    }
    // Accepts a null statement. The result is ignored because it repeats an error that step() or
    // run() has already thrown.
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the result
        // of serialize() may die right after the call. The length is passed explicitly, so a zero
        // byte does not cut the text short.
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // Needed as an overload of its own: a std::string converts equally well to string_view and to
    // optional<string>, and the call would be ambiguous. The const char* overload exists for the
    // same reason.
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    // A plain int or bool converts equally well to this overload and to the double one, which does
    // not compile. That is why callers write std::int64_t{...} around such values.
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    // An empty optional is stored as SQL NULL, which stays distinct from an empty string.
    Statement& bind(int index, const std::optional<std::string>& text) {
        if (text) {
            return bind(index, *text);
        }
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }

    /// True while there is a row to read.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // fail() does not return, so every path out of step() either gives an answer or throws.
        fail(db_, "step");
    }
    /// Runs a statement that yields no rows; returns its result code (SQLITE_CONSTRAINT for a
    /// uniqueness clash, which callers may want to handle).
    int run() {
        // Other failures, such as a database still locked after the busy timeout, throw. The
        // constraint result covers NOT NULL and foreign key violations as well as uniqueness.
        int rc = sqlite3_step(stmt_);
        // The low byte of a result code is its primary code, so the mask also accepts extended
        // codes: a uniqueness clash can arrive as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
        if (rc != SQLITE_DONE && (rc & 0xff) != SQLITE_CONSTRAINT) {
            fail(db_, "step");
        }
        return rc == SQLITE_DONE ? SQLITE_OK : SQLITE_CONSTRAINT;
    }

    /// Makes the statement ready to be bound and run again.
    void reset() {
        // Rewinding keeps the old bindings. Clearing them as well means a parameter not bound in
        // the next round is NULL and not a leftover from the previous row.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // Columns count from 0 while bind() indexes count from 1. SQL NULL reads as 0 here, so use
    // isNull() or nullableInteger() where the difference matters.
    std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
    double real(int column) { return sqlite3_column_double(stmt_, column); }
    // Ask this before reading the value in another type: once SQLite has converted a column, the
    // type it reports is no longer defined.
    bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) {
        // The text has to be fetched before its length, because fetching may convert the value and
        // the length must describe the converted bytes. The pointer lasts until the next step at
        // most, hence the copy. NULL comes back as an empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }
    std::optional<std::string> optionalText(int column) {
        return isNull(column) ? std::nullopt : std::optional<std::string>(text(column));
    }
    // Gives JSON null for SQL NULL, where text() would give an empty string.
    boost::json::value nullableText(int column) {
        return isNull(column) ? boost::json::value(nullptr) : boost::json::value(text(column));
    }
    boost::json::value nullableInteger(int column) {
        return isNull(column) ? boost::json::value(nullptr) : boost::json::value(integer(column));
    }

  private:
    // Turns a failed bind, such as an index the SQL does not have, into an exception, so no
    // statement runs with a parameter silently missing.
    void check(int rc) {
        if (rc != SQLITE_OK) {
            fail(db_, "bind");
        }
    }

    // Borrowed from the Store, which has to outlive the statement; it is kept for error messages.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Stored JSON was written by us; anything unreadable shows as null rather than failing a view.
boost::json::value storedJson(const std::optional<std::string>& text) {
    // SQL NULL and unreadable text both end up as JSON null, so callers test for the type they
    // need before using the value.
    if (!text) {
        return nullptr;
    }
    // The overload that takes an error code reports bad input through ec and does not throw.
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    return ec ? boost::json::value(nullptr) : v;
}

// "2 h", "90 min", "45 s": spans as a person reads them, rounded down.
std::string span(double seconds) {
    // A negative span counts as 0, and fractions of a second are dropped.
    auto s = seconds < 0 ? 0LL : static_cast<long long>(seconds);
    // Hours are used from two hours up, or for exactly one hour. 7200 gives "2 h" and 3600 gives
    // "1 h", while 5400 is neither and falls through to "90 min".
    if (s >= 7200 || (s >= 3600 && s % 3600 == 0)) {
        return std::to_string(s / 3600) + " h";
    }
    // The same pattern one unit down: 60 gives "1 min", 90 stays "90 s" and 150 gives "2 min".
    if (s >= 120 || (s >= 60 && s % 60 == 0)) {
        return std::to_string(s / 60) + " min";
    }
    return std::to_string(s) + " s";
}

// An unknown OS or language is spelled out, since it decides whether a device match is possible,
// but an unknown model is left out. With no OS, "en" and no model the text is "OS unknown, en".
std::string deviceText(const std::string& os, const std::string& language,
                       const std::string& model) {
    std::string text = (os.empty() ? "OS unknown" : os) + ", " +
                       (language.empty() ? "language unknown" : language);
    return model.empty() ? text : text + ", " + model;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) {
        // The separator goes in front of a part once something has been written, so none trails at
        // the end.
        out += (out.empty() ? "" : sep) + p;
    }
    return out;
}

// Expects a current row whose columns are id, app_id, short_code, path, params and campaign, in
// that order. The queries in findLink() and matchClick() both select them so; change all three
// together.
Link readLink(Statement& s) {
    Link link;
    link.id = s.integer(0);
    link.appId = s.integer(1);
    link.shortCode = s.text(2);
    link.path = s.text(3);
    auto params = storedJson(s.text(4));
    // Parameters that are not a JSON object leave the link's data as it was constructed, so one
    // bad row does not make the link unusable.
    if (params.is_object()) {
        link.data = params.as_object();
    }
    link.campaign = s.optionalText(5);
    return link;
}

// How a column shows in the JSON views.
enum class Kind { integer, real, flag, text, nullableText, nullableInteger, json };

// The sql text is spliced into queries as it stands, so it has to be constant text, never input.
// The order of columns in a view is also the order in which readRow() counts result positions.
struct Column {
    const char* key;  // the member it fills
    const char* sql;  // the expression it is read from
    // Picks the reader in columnValue(). A column that can be NULL needs a nullable kind or json,
    // otherwise NULL shows as 0, false or an empty string.
    Kind kind;
    bool pageOnly = false;  // shown on the console's page, not in the state
};

// One table as the JSON views show it: in the state, every row oldest first; on its console
// page, if it has one, newest first a page at a time.
struct View {
    // Also the key under which snapshot() stores the rows, so it has to be unique among the views.
    const char* name;           // its member in the state
    std::optional<Table> page;  // its console page
    const char* table;          // with the alias its columns use: "clicks c"
    // Paging asks for ids below the last one seen, so this must be a unique column that grows with
    // each insert.
    const char* id;             // the column rows are ordered and paged by
    const char* joins;          // the other tables its columns read, or ""
    std::vector<Column> columns;
    // Null means that page() ignores the name filter. The column must belong to the view's own
    // table, because the counting query leaves out the joins.
    const char* nameColumn = nullptr;  // what the page's name filter matches
    const char* extra = "";  // read on the page after the shown columns, for the page's own use
    bool newestFirstInState = false;
};

// The single description of every JSON view: page() and snapshot() both build their SQL and read
// their rows from it. A new column therefore needs one entry here, and the order of the views is
// the order of the state's members.
const std::vector<View>& views() {
    using enum Kind;
    constexpr bool pageOnly = true;
    // Built once, on the first call. In the againOf subquery IS is used instead of = because it
    // treats two NULLs as equal, so events without data, or from deliveries with no known launch,
    // can still be recognised as repeats. Two equal events within one delivery are not counted as
    // repeats.
    static const std::vector<View> all = {
        {"apps", std::nullopt, "apps a", "a.id", "", {{"id", "a.id", integer}}},
        // The request log reads newest first, also in the state.
        {"requests",
         Table::requests,
         "requests q",
         "q.id",
         "",
         {{"id", "q.id", integer},
          {"receivedAt", "q.received_at", real},
          {"method", "q.method", text},
          {"path", "q.path", text},
          {"status", "q.status", integer},
          {"armedFailure", "q.armed_failure", flag},
          {"key", "q.key_prefix", nullableText},
          {"size", "q.size", integer}},
         nullptr,
         "",
         true},
        {"links",
         Table::links,
         "links l",
         "l.id",
         "",
         {{"id", "l.id", integer},
          {"app", "l.app_id", integer},
          {"shortCode", "l.short_code", text},
          {"path", "l.path", text},
          {"data", "l.params", json},
          {"campaign", "l.campaign", nullableText},
          {"createdAt", "l.created_at", real},
          {"clicks", "(SELECT COUNT(*) FROM clicks c WHERE c.link_id = l.id)", integer, pageOnly},
          {"installs",
           "(SELECT COUNT(*) FROM clicks c WHERE c.link_id = l.id AND c.install_id IS NOT NULL)",
           integer, pageOnly}}},
        // A click's match is told from its app and, once taken, how it was taken.
        {"clicks",
         Table::clicks,
         "clicks c",
         "c.id",
         "JOIN links l ON l.id = c.link_id LEFT JOIN installs i ON i.id = c.install_id",
         {{"id", "c.id", integer},
          {"shortCode", "l.short_code", text},
          {"clickedAt", "c.clicked_at", real},
          {"fp", "c.fp", text},
          {"userAgent", "c.user_agent", text},
          {"acceptLanguage", "c.accept_language", text},
          {"remoteAddress", "c.remote_address", text, pageOnly},
          {"os", "c.os", text},
          {"model", "c.model", text},
          {"language", "c.language", text},
          {"install", "c.install_id", nullableInteger}},
         nullptr,
         "l.app_id, i.matched_by"},
        {"installs",
         Table::installs,
         "installs i",
         "i.id",
         "LEFT JOIN clicks c ON c.id = i.click_id LEFT JOIN links l ON l.id = c.link_id",
         {{"id", "i.id", integer},
          {"app", "i.app_id", integer},
          {"openedAt", "i.opened_at", real},
          {"deviceInfo", "i.device_info", json},
          {"fp", "i.fp", nullableText},
          {"isFirstLaunch", "i.is_first_launch", flag},
          {"click", "i.click_id", nullableInteger},
          {"matchedBy", "i.matched_by", nullableText},
          {"shortCode", "l.short_code", nullableText, pageOnly},
          {"path", "l.path", nullableText, pageOnly},
          {"remoteAddress", "i.peer_address", text, pageOnly},
          {"userAgent", "i.user_agent", text, pageOnly}}},
        {"deliveries",
         std::nullopt,
         "deliveries d",
         "d.id",
         "",
         {{"id", "d.id", integer},
          {"app", "d.app_id", integer},
          {"receivedAt", "d.received_at", real},
          {"batch", "d.batch", flag},
          {"count", "d.event_count", integer},
          {"launch", "d.install_id", nullableInteger},
          {"launchBy", "d.install_by", nullableText}}},
        {"events",
         Table::events,
         "events e",
         "e.id",
         "JOIN deliveries d ON d.id = e.delivery_id LEFT JOIN installs li ON li.id = d.install_id",
         {{"id", "e.id", integer},
          {"delivery", "e.delivery_id", integer},
          {"receivedAt", "d.received_at", real, pageOnly},
          {"batch", "d.batch", flag},
          {"size", "d.event_count", integer, pageOnly},
          {"name", "e.name", text},
          {"linkId", "e.link_id", integer},
          {"data", "e.data", json},
          {"launch", "d.install_id", nullableInteger, pageOnly},
          {"launchBy", "d.install_by", nullableText, pageOnly},
          {"launchFirst", "li.is_first_launch", nullableInteger, pageOnly},
          {"launchDevice", "li.device_info", json, pageOnly},
          // The same name and data (and link) in an earlier delivery from the same launch: a
          // batch sent again, or an event tracked twice.
          {"againOf",
           "(SELECT MIN(e2.id) FROM events e2 JOIN deliveries d2 ON d2.id = e2.delivery_id "
           "WHERE e2.name = e.name AND e2.link_id = e.link_id AND e2.data IS e.data "
           "AND e2.id < e.id AND e2.delivery_id <> e.delivery_id AND d2.app_id = d.app_id "
           "AND d2.install_id IS d.install_id)",
           nullableInteger, pageOnly}},
         "e.name"},
        {"resolves",
         Table::resolves,
         "resolves r",
         "r.id",
         "",
         {{"id", "r.id", integer},
          {"app", "r.app_id", integer},
          {"shortCode", "r.short_code", text},
          {"matched", "r.matched", flag},
          {"resolvedAt", "r.resolved_at", real}}},
    };
    return all;
}

const View& pageView(Table table) {
    const auto& all = views();
    // An optional without a value equals no Table, so views without a page are passed over.
    auto it = std::find_if(all.begin(), all.end(), [&](const View& v) { return v.page == table; });
    if (it == all.end()) {
        // Reached when a Table value has no entry in views(), which is a mistake in the program
        // and not in the request.
        throw std::logic_error("no view for a console page");
    }
    return *it;
}

// Both selectSql() and readRow() ask this function, which keeps the selected columns and the
// positions read from them in step.
bool shown(const Column& c, bool onPage) {
    return onPage || !c.pageOnly;
}

// "SELECT <columns>[, extra] FROM <table> <joins>", to which the caller adds WHERE and ORDER BY.
std::string selectSql(const View& view, bool onPage) {
    std::string sql = "SELECT ";
    // Stays empty until a column has been written, so the list starts without a comma even if the
    // first columns are not shown.
    const char* separator = "";
    for (const auto& c : view.columns) {
        if (shown(c, onPage)) {
            sql += separator;
            sql += c.sql;
            separator = ", ";
        }
    }
    // Extra columns come after the shown ones, so they do not shift the positions that readRow()
    // uses.
    if (onPage && *view.extra) {
        sql += separator;
        sql += view.extra;
    }
    return sql + " FROM " + view.table + " " + view.joins;
}

// The index is a position in the result row, not in the view's column list; the two differ when
// page-only columns are left out.
boost::json::value columnValue(Statement& s, int i, Kind kind) {
    switch (kind) {
        case Kind::integer:
            return s.integer(i);
        case Kind::real:
            return s.real(i);
        case Kind::flag:
            // Flags are stored as 0 or 1 and become JSON booleans.
            return s.integer(i) != 0;
        case Kind::text:
            return boost::json::value(s.text(i));
        case Kind::nullableText:
            return s.nullableText(i);
        case Kind::nullableInteger:
            return s.nullableInteger(i);
        case Kind::json:
            return storedJson(s.optionalText(i));
    }
    // Each Kind returns from the switch, so this is reached only for a value outside the
    // enumeration.
    return nullptr;
}

// The current row of a statement made by selectSql(view, onPage), as a JSON object.
boost::json::object readRow(Statement& s, const View& view, bool onPage) {
    boost::json::object row;
    // Counts result columns and moves on only for a column that was selected. For events in the
    // state, receivedAt is left out, so batch is read from position 2; on the page it is at
    // position 3.
    int i = 0;
    for (const auto& c : view.columns) {
        if (shown(c, onPage)) {
            row.emplace(c.key, columnValue(s, i++, c.kind));
        }
    }
    return row;
}

}  // namespace

// The order of the steps matters: connection settings first, then the tables, then columns missing
// from an older file, then the indexes over those columns. A failure at any step throws, and db_
// closes the connection.
Store::Store(const std::string& path) : db_(nullptr, sqlite3_close) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite can hand back a connection even when opening fails. Giving it to db_ before the check
    // means it is closed when fail() throws, after fail() has read its message.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        fail(raw, ("cannot open database " + path).c_str());
    }
    // Waits up to 2000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(raw, 2000);
    // SQLite leaves foreign keys unenforced by default, and the setting belongs to the connection,
    // so it has to be made on every opening.
    exec(raw, "PRAGMA foreign_keys = ON");
    // An in-memory database has no file for a write-ahead log. For a file, WAL lets another
    // process read while this one writes.
    if (path != ":memory:") {
        exec(raw, "PRAGMA journal_mode = WAL");
    }
    exec(raw, kSchema);
    for (const auto& added : kAddedColumns) {
        Statement has(raw, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
        has.bind(1, added.table).bind(2, added.name);
        if (!has.step()) {
            // Identifiers cannot be bound, so the statement is put together from the constants in
            // kAddedColumns. Rows already in the table take the column's default.
            exec(raw, (std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.name +
                       " " + added.definition)
                          .c_str());
        }
    }
    // Has to follow the loop: on an older file the indexed columns do not exist before it.
    exec(raw, kLaterIndexes);
}

Store::~Store() = default;

// Can be repeated for a key that is already registered: the ignored insert keeps the row and its
// first created_at.
std::int64_t Store::ensureApp(const std::string& apiKey, double now) {
    std::lock_guard lock(mutex_);
    Statement insert(db_.get(), "INSERT OR IGNORE INTO apps (api_key, created_at) VALUES (?1, ?2)");
    insert.bind(1, apiKey).bind(2, now).run();
    // The id is looked up instead of taken from the last insert, because an ignored insert does
    // not set a new row id.
    Statement query(db_.get(), "SELECT id FROM apps WHERE api_key = ?1");
    query.bind(1, apiKey);
    if (!query.step()) {
        throw std::runtime_error("app row missing after insert");
    }
    return query.integer(0);
}

// The key has to match exactly, including case. An unregistered key gives nullopt and is not
// added.
std::optional<std::int64_t> Store::appForKey(std::string_view apiKey) {
    std::lock_guard lock(mutex_);
    Statement query(db_.get(), "SELECT id FROM apps WHERE api_key = ?1");
    query.bind(1, apiKey);
    if (!query.step()) {
        return std::nullopt;
    }
    return query.integer(0);
}

// Returns false and stores nothing when a constraint refuses the row, as when the short code is
// taken, so the caller can try another code. Codes are unique across all apps, not per app.
bool Store::insertLink(std::int64_t appId, const std::string& shortCode, const std::string& path,
                       const boost::json::object& data, const std::optional<std::string>& campaign,
                       double now) {
    std::lock_guard lock(mutex_);
    Statement insert(db_.get(),
                     "INSERT INTO links (app_id, short_code, path, params, campaign, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, appId)
        .bind(2, shortCode)
        .bind(3, path)
        .bind(4, boost::json::serialize(data))
        .bind(5, campaign)
        .bind(6, now);
    if (insert.run() != SQLITE_OK) {
        return false;
    }
    // Reached only once the row is stored, so a refused link does not count as a change.
    changed();
    return true;
}

// Short codes are unique over the whole table, so at most one row can match. With an app given,
// another app's code looks the same as an unknown one.
std::optional<Link> Store::findLink(std::string_view shortCode, std::optional<std::int64_t> appId) {
    std::lock_guard lock(mutex_);
    // ?2 stays NULL, and so matches any app, unless an app is given.
    Statement query(db_.get(),
                    "SELECT id, app_id, short_code, path, params, campaign FROM links "
                    "WHERE short_code = ?1 AND (?2 IS NULL OR app_id = ?2)");
    query.bind(1, shortCode);
    if (appId) {
        query.bind(2, *appId);
    }
    if (!query.step()) {
        return std::nullopt;
    }
    return readLink(query);
}

// The link has to exist, as the foreign key is enforced. The insert leaves install_id out, so a
// new click starts as NULL and open for matchClick().
void Store::insertClick(std::int64_t linkId, const std::string& fp, const ClickDevice& device,
                        double now) {
    std::lock_guard lock(mutex_);
    Statement insert(db_.get(),
                     "INSERT INTO clicks (link_id, clicked_at, fp, user_agent, accept_language, "
                     "remote_address, os, model, language) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bind(1, linkId)
        .bind(2, now)
        .bind(3, fp)
        .bind(4, device.userAgent)
        .bind(5, device.acceptLanguage)
        .bind(6, device.remoteAddress)
        .bind(7, device.os)
        .bind(8, device.model)
        .bind(9, device.language);
    // run() reports a constraint failure as a result and does not throw, so it is turned into an
    // exception here; otherwise the caller would hand out an fp that was never stored.
    if (insert.run() != SQLITE_OK) {
        throw std::runtime_error("click insert clashed");  // a 128-bit fp collision
    }
    changed();
}

// Records failed lookups too. The code is kept as plain text and not as a reference to links, so
// one that belongs to no link can be stored.
void Store::insertResolve(std::int64_t appId, const std::string& shortCode, bool matched,
                          double now) {
    std::lock_guard lock(mutex_);
    Statement insert(db_.get(),
                     "INSERT INTO resolves (app_id, short_code, matched, resolved_at) "
                     "VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, appId).bind(2, shortCode).bind(3, std::int64_t{matched}).bind(4, now).run();
    changed();
}

// Picks a click but does not mark it as taken. It neither locks nor opens a transaction:
// recordOpen() calls it inside both and marks the click afterwards, which keeps two launches from
// getting the same one. An fp is tried first, and the device description only if that finds
// nothing.
std::optional<Match> Store::matchClick(std::int64_t appId, const std::optional<std::string>& fp,
                                       const InstallDevice& device, double windowStart) {
    auto found = [&](Statement& s, const char* how) {
        Match m;
        m.clickId = s.integer(0);
        m.matchedBy = how;
        return m;
    };
    std::optional<Match> match;
    // An empty fp counts as none sent and leads on to the device match.
    if (fp && !fp->empty()) {
        // There is no time limit here: an fp names one exact click, so windowStart applies to the
        // device match alone. The click must still be open and belong to the calling app.
        Statement byFp(db_.get(),
                       "SELECT c.id, c.link_id FROM clicks c JOIN links l ON l.id = c.link_id "
                       "WHERE c.fp = ?1 AND l.app_id = ?2 AND c.install_id IS NULL");
        byFp.bind(1, *fp).bind(2, appId);
        if (byFp.step()) {
            match = found(byFp, "fp");
        }
    }
    // An unknown os or language on either side never matches: a guess that agrees only on
    // "nothing known" would attribute installs at random.
    if (!match && !device.os.empty() && !device.language.empty()) {
        // A click without a model accepts any model, while one with a model needs the same. Of
        // several candidates the newest wins, and the higher id breaks a tie. The window includes
        // its start: with windowStart 1000 a click at 1000 qualifies and one at 999 does not.
        Statement byDevice(db_.get(),
                           "SELECT c.id, c.link_id FROM clicks c JOIN links l ON l.id = c.link_id "
                           "WHERE l.app_id = ?1 AND c.install_id IS NULL AND c.clicked_at >= ?2 "
                           "AND c.os = ?3 AND c.language = ?4 AND (c.model = '' OR c.model = ?5) "
                           "ORDER BY c.clicked_at DESC, c.id DESC LIMIT 1");
        byDevice.bind(1, appId)
            .bind(2, windowStart)
            .bind(3, device.os)
            .bind(4, device.language)
            .bind(5, device.model);
        if (byDevice.step()) {
            match = found(byDevice, "device");
        }
    }
    if (!match) {
        return std::nullopt;
    }
    // Both searches yield just a click id, so the link is read once here, in the column order that
    // readLink() expects.
    Statement link(db_.get(),
                   "SELECT l.id, l.app_id, l.short_code, l.path, l.params, l.campaign "
                   "FROM links l JOIN clicks c ON c.link_id = l.id WHERE c.id = ?1");
    link.bind(1, match->clickId);
    if (!link.step()) {
        return std::nullopt;
    }
    match->link = readLink(link);
    return match;
}

// Stores every launch, matched or not. Matching, inserting the install and marking the click form
// one transaction, so a failure leaves neither an install pointing to an open click nor a click
// taken by an install that does not exist.
std::optional<Match> Store::recordOpen(std::int64_t appId, const std::string& deviceInfoJson,
                                       const std::optional<std::string>& fp, bool isFirstLaunch,
                                       const InstallDevice& device, const Peer& peer, double now,
                                       double windowStart) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_.get());
    std::optional<Match> match;
    // Later launches are recorded with no click, so they cannot use up one that a first launch is
    // waiting for.
    if (isFirstLaunch) {
        match = matchClick(appId, fp, device, windowStart);
    }
    Statement insert(db_.get(),
                     "INSERT INTO installs (app_id, opened_at, device_info, fp, "
                     "is_first_launch, click_id, matched_by, peer_address, peer_port, user_agent) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert.bind(1, appId)
        .bind(2, now)
        .bind(3, deviceInfoJson)
        .bind(4, fp)
        .bind(5, std::int64_t{isFirstLaunch})
        .bind(8, peer.address)
        .bind(9, std::int64_t{peer.port})
        .bind(10, peer.userAgent);
    if (match) {
        insert.bind(6, match->clickId).bind(7, match->matchedBy);
    } else {
        // Without a match both columns are NULL, which whyNotTaken() reads as a launch that took
        // no click.
        insert.bind(6, std::optional<std::string>()).bind(7, std::optional<std::string>());
    }
    insert.run();
    if (match) {
        // Comes after the insert because it needs the install's id, and the foreign key needs that
        // row to exist. From here on matchClick() passes the click over, since it looks for a NULL
        // install_id.
        Statement consume(db_.get(), "UPDATE clicks SET install_id = ?1 WHERE id = ?2");
        // The last row id belongs to the whole connection, so no other insert may come between the
        // install and this line.
        consume.bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get())))
            .bind(2, match->clickId)
            .run();
    }
    transaction.commit();
    // Follows the commit, so an open that was rolled back does not count as a change.
    changed();
    return match;
}

// Stores one delivery with its events and works out which launch sent it. The delivery and all its
// events are stored together or not at all.
void Store::recordDelivery(std::int64_t appId, bool batch, const std::vector<Event>& events,
                           const Peer& peer, double now) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_.get());
    // A connection is one process's: a launch seen on it sent this. Otherwise the latest launch
    // from the same address and User-Agent is the best guess, and the delivery says so.
    std::optional<std::string> launchBy;
    std::optional<std::int64_t> launch;
    // Ports are reused over time, so the User-Agent must agree as well, and the newest launch with
    // the same address and port wins.
    Statement sameConnection(db_.get(),
                             "SELECT id FROM installs WHERE app_id = ?1 AND peer_address = ?2 "
                             "AND peer_port = ?3 AND user_agent = ?4 ORDER BY id DESC LIMIT 1");
    sameConnection.bind(1, appId)
        .bind(2, peer.address)
        .bind(3, std::int64_t{peer.port})
        .bind(4, peer.userAgent);
    // Without a peer address there is no connection to recognise, so this lookup is skipped.
    if (!peer.address.empty() && sameConnection.step()) {
        launch = sameConnection.integer(0);
        launchBy = "connection";
    } else {
        // Leaves the port out, for a client that has reconnected. A launch seen from port 50001
        // and a delivery from port 50002, with the same address and User-Agent, are linked as
        // "client".
        Statement sameClient(db_.get(),
                             "SELECT id FROM installs WHERE app_id = ?1 AND peer_address = ?2 "
                             "AND user_agent = ?3 ORDER BY id DESC LIMIT 1");
        sameClient.bind(1, appId).bind(2, peer.address).bind(3, peer.userAgent);
        // If no launch fits, both launch and launchBy stay empty and the delivery is stored
        // without one.
        if (sameClient.step()) {
            launch = sameClient.integer(0);
            launchBy = "client";
        }
    }
    Statement delivery(db_.get(),
                       "INSERT INTO deliveries (app_id, received_at, batch, event_count, "
                       "peer_address, peer_port, user_agent, install_id, install_by) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    delivery.bind(1, appId)
        .bind(2, now)
        .bind(3, std::int64_t{batch})
        .bind(4, static_cast<std::int64_t>(events.size()))
        .bind(5, peer.address)
        .bind(6, std::int64_t{peer.port})
        .bind(7, peer.userAgent)
        .bind(9, launchBy);
    // Left unbound, parameter 8 is NULL.
    if (launch) {
        delivery.bind(8, *launch);
    }
    delivery.run();
    // Taken before the events are inserted, since each of those inserts changes the last row id.
    std::int64_t deliveryId = sqlite3_last_insert_rowid(db_.get());
    // Prepared once and run again for each event in the batch.
    Statement insert(db_.get(),
                     "INSERT INTO events (delivery_id, name, link_id, data) "
                     "VALUES (?1, ?2, ?3, ?4)");
    for (const auto& e : events) {
        insert.bind(1, deliveryId).bind(2, e.name).bind(3, e.linkId);
        // An event without data is stored as SQL NULL, whereas data that is itself JSON null is
        // stored as the text "null".
        insert.bind(
            4, e.data ? std::optional<std::string>(boost::json::serialize(*e.data)) : std::nullopt);
        insert.run();
        // SQLite refuses to bind to a statement that has run and not been reset, so without this
        // the second event would throw.
        insert.reset();
    }
    transaction.commit();
    changed();
}

// A single insert is atomic by itself, so it needs no explicit transaction.
void Store::recordRequest(const RequestRecord& request, double now) {
    std::lock_guard lock(mutex_);
    Statement insert(db_.get(),
                     "INSERT INTO requests (received_at, method, path, status, armed_failure, "
                     "key_prefix, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, now)
        .bind(2, request.method)
        .bind(3, request.path)
        .bind(4, std::int64_t{request.status})
        .bind(5, std::int64_t{request.armedFailure})
        .bind(6, request.keyPrefix)
        .bind(7, request.size)
        .run();
    changed();
}

// The result's keys are the table names themselves. All counts are taken under one lock, so they
// fit together as far as writes through this Store go.
boost::json::object Store::counts() {
    std::lock_guard lock(mutex_);
    boost::json::object out;
    for (const char* table :
         {"requests", "links", "clicks", "installs", "deliveries", "events", "resolves"}) {
        // A table name cannot be bound, so it is spliced in from the fixed list above.
        Statement s(db_.get(), (std::string("SELECT COUNT(*) FROM ") + table).c_str());
        out[table] = s.step() ? s.integer(0) : 0;
    }
    // Counts the requests already in the log by status: 404 and 500 are included, 302 is not.
    Statement refused(db_.get(), "SELECT COUNT(*) FROM requests WHERE status >= 400");
    out["refused"] = refused.step() ? refused.integer(0) : 0;
    return out;
}

// The apps stay, so registered keys and the app ids that callers hold remain valid. The ids of the
// emptied tables start from 1 again.
void Store::clear() {
    std::lock_guard lock(mutex_);
    // Clicks and installs point to each other, so neither can be deleted first as they stand.
    // Setting clicks.install_id to NULL breaks the circle; installs can then go, and clicks after
    // them.
    Transaction transaction(db_.get());
    // Children first: the foreign keys are enforced.
    exec(db_.get(),
         "UPDATE clicks SET install_id = NULL; DELETE FROM events; DELETE FROM deliveries; "
         "DELETE FROM installs; DELETE FROM clicks; DELETE FROM links; DELETE FROM resolves; "
         "DELETE FROM requests;");
    transaction.commit();
    changed();
}

// Expects a click as readRow() builds it for the console page: at() and the typed accessors throw
// if a member is missing or of another type. It reads further rows without locking, so page()
// calls it with the mutex held. The answer is worked out anew each time and nothing is stored.
boost::json::object Store::explainClick(const boost::json::object& click, std::int64_t appId,
                                        const std::string& matchedBy, double now,
                                        double windowStart) {
    auto member = [&](const char* key) { return std::string(click.at(key).as_string()); };
    const auto os = member("os");
    const auto model = member("model");
    const auto language = member("language");
    const auto& install = click.at("install");
    // A taken click needs no search: its install and how it was matched are already known.
    if (!install.is_null()) {
        return {{"state", "matched"},
                {"by", matchedBy},
                {"reason",
                 "first launch #" + std::to_string(install.as_int64()) + " by " +
                     (matchedBy == "fp" ? std::string("its fp")
                                        : "device (" + deviceText(os, language, model) + ")")}};
    }
    const double clickedAt = click.at("clickedAt").as_double();
    // Turns the start of the window back into its length: now 10000 and windowStart 2800 give
    // 7200, shown as "2 h".
    double window = now - windowStart;
    // Every first launch since the click could have taken it: each one's reason, newest first.
    constexpr std::int64_t kShown = 3;
    Statement later(db_.get(),
                    "SELECT id FROM installs WHERE app_id = ?1 AND is_first_launch = 1 "
                    "AND opened_at >= ?2 ORDER BY id DESC LIMIT ?3");
    // Asks for one row more than is shown, which is enough to tell whether there are others to
    // count.
    later.bind(1, appId).bind(2, clickedAt).bind(3, kShown + 1);
    std::vector<std::int64_t> launches;
    while (later.step()) {
        launches.push_back(later.integer(0));
    }
    // With no first launch since the click it is still waiting, and the text says which kinds of
    // match remain possible. The cases follow the conditions in matchClick().
    if (launches.empty()) {
        std::string reason;
        // The device match needs both the OS and the language, so only an fp can take this click.
        // If both are unknown, the text names the OS.
        if (os.empty() || language.empty()) {
            reason = "waiting for a first launch with its fp (" +
                     std::string(os.empty() ? "OS" : "language") +
                     " unknown, so no match by device)";
        } else if (clickedAt < windowStart) {
            reason = "waiting for a first launch with its fp (the " + span(window) +
                     " device window has passed)";
        } else {
            reason = "waiting for a first launch: by its fp, or by device (" +
                     deviceText(os, language, model) + ") within " + span(window) + " of the click";
        }
        return {{"state", "waiting"}, {"reason", reason}};
    }
    std::vector<std::string> reasons;
    // Stops at the third launch; the fourth row was read just to show that there are more.
    for (std::size_t i = 0; i < launches.size() && i < kShown; ++i) {
        reasons.push_back(whyNotTaken(click, launches[i], window));
    }
    if (launches.size() > kShown) {
        // Counts all of them and takes off the three already explained: 8 first launches end in
        // "and 5 earlier first launches".
        Statement count(db_.get(),
                        "SELECT COUNT(*) FROM installs WHERE app_id = ?1 AND is_first_launch = 1 "
                        "AND opened_at >= ?2");
        count.bind(1, appId).bind(2, clickedAt);
        reasons.push_back("and " + std::to_string((count.step() ? count.integer(0) : 0) - kShown) +
                          " earlier first launches");
    }
    return {{"state", "unmatched"}, {"reason", joined(reasons, " · ")}};
}

// Reconstructs the reasons by comparing the stored install with the click, since matchClick()
// keeps no record of what it rejected. Like explainClick(), it relies on the caller holding the
// mutex.
std::string Store::whyNotTaken(const boost::json::object& click, std::int64_t installId,
                               double window) {
    auto member = [&](const char* key) { return std::string(click.at(key).as_string()); };
    const auto os = member("os");
    const auto model = member("model");
    const auto language = member("language");
    const double clickedAt = click.at("clickedAt").as_double();
    Statement launch(db_.get(),
                     "SELECT opened_at, device_info, fp, click_id, matched_by FROM installs "
                     "WHERE id = ?1");
    launch.bind(1, installId);
    std::string head = "first launch #" + std::to_string(installId);
    if (!launch.step()) {
        return head + " is gone";
    }
    // A launch takes one click at most, so having taken another is the whole explanation and no
    // comparison follows.
    if (!launch.isNull(3)) {
        return head + " took click #" + std::to_string(launch.integer(3)) + " (by " +
               launch.text(4) + ")";
    }
    auto info = storedJson(launch.text(1));
    // Gives an empty string when the stored device info is not an object, lacks the member or
    // holds something other than text, so that each case reads as "unknown".
    auto field = [&](const char* key) {
        const auto* o = info.if_object();
        const auto* v = o ? o->if_contains(key) : nullptr;
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    // The stored device info is the text as received, so the OS and language are normalised before
    // they are compared with the click's columns. The model is compared as it stands.
    auto theirOs = normaliseOs(field("os"));
    auto theirLanguage = primaryLanguage(field("language"));
    auto theirModel = field("device_model");
    std::vector<std::string> why;
    auto theirFp = launch.optionalText(2);
    // One of the two texts is always added, so the list of reasons is not empty. An fp that had
    // matched would have ended in the branch above or taken this click.
    why.push_back(!theirFp || theirFp->empty() ? "it sent no fp" : "its fp was not this click's");
    // Adds a reason only where the device match fails. The click's unknown value is tested first,
    // because it rules the match out whatever the launch sent.
    auto compare = [&](const char* what, const std::string& theirs, const std::string& ours) {
        if (ours.empty()) {
            why.push_back(std::string("the click's ") + what + " is unknown");
        } else if (theirs != ours) {
            why.push_back(std::string(what) + " " + (theirs.empty() ? "unknown" : theirs) +
                          ", the click's " + ours);
        }
    };
    compare("OS", theirOs, os);
    compare("language", theirLanguage, language);
    // A click without a model sets no condition on it, as in matchClick(), so that gives no
    // reason.
    if (!model.empty() && theirModel != model) {
        why.push_back("model " + theirModel + ", the click's " + model);
    }
    // A click at 1000 and a launch at 11800 are 10800 apart, which gives "it came 3 h after the
    // click (window 2 h)" for a window of 7200. A gap equal to the window still counts as inside
    // it.
    double gap = launch.real(0) - clickedAt;
    if (gap > window) {
        why.push_back("it came " + span(gap) + " after the click (window " + span(window) + ")");
    }
    return head + " did not match it: " + joined(why, "; ");
}

// Returns one page of rows, newest first, with the total for the table. To go on, the caller
// passes the last id it received as query.before; rows that arrive in the meantime have higher ids
// and do not shift the following pages.
boost::json::object Store::page(Table table, const PageQuery& query, double now,
                                double windowStart) {
    std::lock_guard lock(mutex_);
    const auto& view = pageView(table);
    // Zero or a negative value means the first page. The bound is exclusive, so the largest
    // integer lets every ordinary id through.
    const std::int64_t before = query.before > 0 ? query.before : INT64_MAX;
    // A limit of 0 becomes 1 and one of 1000 becomes 500.
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, 500);

    // Leaves out the joins and the paging bound: the total covers every page, though it does
    // respect the name filter.
    std::string countSql = std::string("SELECT COUNT(*) FROM ") + view.table;
    std::string rowsSql = selectSql(view, true) + " WHERE " + view.id + " < ?1";
    std::string pattern;
    if (view.nameColumn) {
        // LIKE with an escape, so that "%" and "_" in the filter are plain characters.
        pattern = "%";
        // The filter "50%_x" becomes the pattern "%50\%\_x%". An empty filter becomes "%%", which
        // matches every name. LIKE ignores case for ASCII letters.
        for (char c : query.nameContains) {
            if (c == '%' || c == '_' || c == '\\') {
                pattern += '\\';
            }
            pattern += c;
        }
        pattern += '%';
        // The filter uses ?3 in both statements, because ?1 and ?2 hold the bound and the limit in
        // the rows query.
        const auto filter = std::string(view.nameColumn) + " LIKE ?3 ESCAPE '\\'";
        countSql += " WHERE " + filter;
        rowsSql += " AND " + filter;
    }
    rowsSql += std::string(" ORDER BY ") + view.id + " DESC LIMIT ?2";

    Statement count(db_.get(), countSql.c_str());
    Statement s(db_.get(), rowsSql.c_str());
    s.bind(1, before).bind(2, limit);
    if (view.nameColumn) {
        // The counting query names no ?1 or ?2, but SQLite numbers parameters up to the highest
        // one used, so index 3 is valid there too.
        count.bind(3, pattern);
        s.bind(3, pattern);
    }
    const std::int64_t total = count.step() ? count.integer(0) : 0;
    boost::json::array items;
    // Filled in step with items, so the same index refers to the same click in both.
    std::vector<std::pair<std::int64_t, std::string>> clickApps;  // app, matched_by
    while (s.step()) {
        items.push_back(readRow(s, view, true));
        if (table == Table::clicks) {
            // A page shows every column; what the page reads for itself comes after them.
            const auto extra = static_cast<int>(view.columns.size());
            // Clicks has 11 columns on its page, at positions 0 to 10, so the app id is at 11 and
            // matched_by at 12. For an open click matched_by is NULL and arrives as an empty
            // string.
            clickApps.emplace_back(s.integer(extra), s.text(extra + 1));
        }
    }
    // Explaining a click reads further rows: done once the page's own rows are read.
    for (std::size_t i = 0; i < clickApps.size(); ++i) {
        auto& click = items[i].as_object();
        // Added after the row was read, so "match" is a member of the page's clicks and not of
        // those in the state.
        click["match"] =
            explainClick(click, clickApps[i].first, clickApps[i].second, now, windowStart);
    }
    return {{"total", total}, {"items", std::move(items)}};
}

// Reads every view in full, without paging. Holding the mutex throughout keeps writes through this
// Store from landing between two tables, so the ids in one view agree with the rows in another.
boost::json::object Store::snapshot() {
    std::lock_guard lock(mutex_);
    boost::json::object out;
    for (const auto& view : views()) {
        boost::json::array rows;
        // SQLite keeps what it needs of the SQL while preparing, so the temporary string may go
        // once the statement exists.
        Statement s(db_.get(), (selectSql(view, false) + " ORDER BY " + view.id +
                                (view.newestFirstInState ? " DESC" : ""))
                                   .c_str());
        while (s.step()) {
            rows.push_back(readRow(s, view, false));
        }
        // An empty table still gets its member, as an empty array.
        out[view.name] = std::move(rows);
    }
    return out;
}

}  // namespace nimbrel::emulator::detail
