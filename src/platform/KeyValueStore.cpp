// KeyValueStore over SQLite: opening (the check, a damaged file moved aside, the tenants' tables
// and files), the typed key/value table, transactions and reads that lend the connection for a
// tenant's own tables, the log's checkpoints; and the in-memory store for when no file can be used.
#include "platform/KeyValueStore.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/Files.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/OwnedMutex.hpp"
#include "platform/Sqlite.hpp"
#include "platform/SqliteVfs.hpp"

namespace nimbrel {
namespace {

// Value types in the table's `type` column.
enum class ValueType : int { blob = 1, string = 2, boolean = 3 };

// How long a statement waits for another process's lock.
constexpr int kBusyTimeoutMs = 5000;

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using sqlite::bindBlob;
using sqlite::bindText;
using sqlite::columnBytes;
using sqlite::Statement;

// What the tenants registered: read by every opening.
struct Tenants {
    std::mutex mutex;
    std::vector<std::string> selfCheckingTables;
    std::vector<std::string> companionFiles;
};

Tenants& tenants() {
    static auto* registered = new Tenants();  // never destroyed: a store may open during exit
    return *registered;
}

std::vector<std::string> selfCheckingTables() {
    Tenants& all = tenants();
    std::lock_guard<std::mutex> guard(all.mutex);
    return all.selfCheckingTables;
}

std::vector<std::string> companionFiles() {
    Tenants& all = tenants();
    std::lock_guard<std::mutex> guard(all.mutex);
    return all.companionFiles;
}

bool isDamage(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string corruptName(const std::string& path) {
    const std::tm utc = files::utcNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + ".corrupt-" + stamp;
    std::string name = base;
    for (int n = 2; files::exists(name) && n < 1000; ++n) {
        name = base + "-" + std::to_string(n);
    }
    return name;
}

// Moves the damaged database and its journal files out of the way; nothing is deleted, so the
// data is still there for whoever wants to look at it.
bool moveAside(const std::string& path) {
    std::string target = corruptName(path);
    if (!files::renameIfExists(path, target)) {
        return false;
    }
    std::vector<std::string> suffixes{"-wal", "-shm", "-journal"};
    for (std::string& suffix : companionFiles()) {
        suffixes.push_back(std::move(suffix));
    }
    for (const std::string& suffix : suffixes) {
        std::string from = path + suffix;
        std::string to = target + suffix;
        if (!files::renameIfExists(from, to)) {
            files::removeFile(from);  // a stale journal must not be replayed into the new file
        }
    }
    return true;
}

// The typed accessors over one (key, type, bytes) table; a value of another type reads as
// absent.
class TypedStore : public KeyValueStore {
  public:
    std::optional<std::string> blob(std::string_view key) override {
        return get(key, ValueType::blob);
    }
    std::optional<std::string> string(std::string_view key) override {
        return get(key, ValueType::string);
    }
    bool boolean(std::string_view key) override {
        auto v = get(key, ValueType::boolean);
        return v && *v == "1";
    }
    void setString(std::string_view key, std::string_view value) override {
        put(key, ValueType::string, value);
    }
    void setBoolean(std::string_view key, bool value) override {
        put(key, ValueType::boolean, value ? "1" : "0");
    }

  protected:
    virtual std::optional<std::string> get(std::string_view key, ValueType type) = 0;
    virtual void put(std::string_view key, ValueType type, std::string_view bytes) = 0;
};

class SqliteStore final : public TypedStore {
  public:
    enum class Outcome { ok, damaged, failed };

    // Opens and checks the database; on failure `why` says what went wrong.
    static Outcome open(const std::string& path, std::shared_ptr<KeyValueStore>& out,
                        std::string& why) {
        if (!files::makePrivateParentFolders(path) || !files::preparePrivateFile(path)) {
            why = std::string("cannot create the file: ") + std::strerror(errno);
            return Outcome::failed;
        }
        // The last connection to close a store in WAL mode removes its log: a log (or a
        // rollback journal) still there means a process was killed, or another one has it open.
        const bool closedCleanly =
            !files::exists(path + "-wal") && !files::exists(path + "-journal");
        sqlite3* raw = nullptr;
        // A transaction's log frames are written in one call (platform/SqliteVfs.cpp).
        int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 sqlite::storeVfs());
        Db db(raw);
        if (rc != SQLITE_OK) {
            why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
            return isDamage(rc) ? Outcome::damaged : Outcome::failed;
        }
        sqlite3_extended_result_codes(db.get(), 1);

        auto store = std::unique_ptr<SqliteStore>(new SqliteStore(std::move(db), path));
        Outcome outcome = store->setUp(closedCleanly, why);
        if (outcome == Outcome::ok) {
            out = std::move(store);
        }
        return outcome;
    }

    void remove(std::string_view key) override {
        std::lock_guard guard(mutex_);
        if (db_) {
            removeLocked(key);
        }
    }

    std::optional<std::string> takeString(std::string_view key) override {
        std::lock_guard guard(mutex_);
        if (!db_) {
            return std::nullopt;
        }
        // IMMEDIATE takes the write lock first, so another process cannot hand out the same
        // value between our read and our delete.
        if (!exec("BEGIN IMMEDIATE")) {
            return std::nullopt;
        }
        std::optional<std::string> value = readLocked(key, ValueType::string);
        bool ok = true;
        if (value) {
            sqlite::Reset use(delete_.get());
            bindText(use.get(), 1, key);
            ok = check(sqlite3_step(use.get()), SQLITE_DONE);
        }
        if (ok && exec("COMMIT")) {
            return value;
        }
        exec("ROLLBACK");
        return std::nullopt;  // not removed, so not handed out
    }

    bool write(const std::function<bool(Transaction&)>& work) override {
        std::lock_guard guard(mutex_);
        if (!db_) {
            return false;
        }
        if (writeFailed_) {
            truncateLogLocked();
        }
        if (!exec("BEGIN IMMEDIATE")) {
            failedLocked();
            return false;
        }
        bool ok = false;
        try {
            Access access(*this);
            ok = work(access);
        } catch (...) {
            ok = false;
        }
        if (ok && exec("COMMIT")) {
            startLogOverIfCompactedLocked();
            return true;
        }
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        failedLocked();
        return false;
    }

    bool read(const std::function<bool(sqlite::Connection&)>& work) override {
        std::lock_guard guard(mutex_);
        if (!db_) {
            return false;
        }
        bool ok = false;
        try {
            sqlite::Connection lent(db_.get(), kept_);
            ok = work(lent);
        } catch (...) {
            ok = false;
        }
        startLogOverIfCompactedLocked();
        return ok;
    }

    bool waitsForAnotherConnection() const noexcept override {
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               busyUntil_.load(std::memory_order_relaxed);
    }

    void close() override {
        std::lock_guard guard(mutex_);
        pagesInUse_ = Statement();
        select_ = Statement();
        upsert_ = Statement();
        delete_ = Statement();
        kept_.clear();
        db_.reset();
    }

  private:
    // A transaction's view of the store: the connection and the typed values, lock held.
    class Access final : public Transaction {
      public:
        explicit Access(SqliteStore& store) : store_(store), lent_(store.db_.get(), store.kept_) {}
        sqlite::Connection* sql() noexcept override { return &lent_; }
        std::optional<std::string> blob(std::string_view key) override {
            return store_.readLocked(key, ValueType::blob);
        }
        std::optional<std::string> string(std::string_view key) override {
            return store_.readLocked(key, ValueType::string);
        }
        bool boolean(std::string_view key) override {
            return store_.readLocked(key, ValueType::boolean) == std::optional<std::string>("1");
        }
        void setString(std::string_view key, std::string_view value) override {
            store_.writeLocked(key, ValueType::string, value);
        }
        void setBoolean(std::string_view key, bool value) override {
            store_.writeLocked(key, ValueType::boolean, value ? "1" : "0");
        }
        void remove(std::string_view key) override { store_.removeLocked(key); }
        void reportFailure() override { store_.check(SQLITE_ERROR, SQLITE_OK); }

      private:
        SqliteStore& store_;
        sqlite::Connection lent_;
    };

    bool removeLocked(std::string_view key) {
        mutex_.assertHeld();
        sqlite::Reset use(delete_.get());
        bindText(use.get(), 1, key);
        return check(sqlite3_step(use.get()), SQLITE_DONE);
    }

    SqliteStore(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {
        sqlite3_busy_handler(db_.get(), &SqliteStore::busy, this);
    }

    // SQLite's own wait for another connection's lock (the steps of its busy timeout), which
    // waitsForAnotherConnection() tells while it lasts: to each sleep's end, and a moment
    // more for SQLite to try the lock again.
    static int busy(void* self, int count) {
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
        constexpr int kLast = static_cast<int>(std::size(kDelays)) - 1;
        int delay = kDelays[std::min(count, kLast)];
        const int prior =
            count <= kLast ? kTotals[count] : kTotals[kLast] + delay * (count - kLast);
        if (prior + delay > kBusyTimeoutMs) {
            delay = kBusyTimeoutMs - prior;
            if (delay <= 0) {
                return 0;  // given up: the statement answers "busy"
            }
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay + 2);
        static_cast<SqliteStore*>(self)->busyUntil_.store(until.time_since_epoch().count(),
                                                          std::memory_order_relaxed);
        sqlite3_sleep(delay);
        return 1;
    }

    // Another process opening the same new file at the same moment (creating it, switching it
    // to WAL) makes some of these steps answer "busy" without waiting: they are tried again
    // for as long as the busy timeout would have waited.
    int execSettingUp(const char* sql, int (*callback)(void*, int, char**, char**) = nullptr,
                      void* arg = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            const int rc = sqlite3_exec(db_.get(), sql, callback, arg, nullptr);
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) {
                return rc;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // `pragma`: a quick_check over the whole file or one table; false with `why` filled when
    // it fails or finds damage (then `outcome` says which).
    bool quickCheck(const std::string& pragma, Outcome& outcome, std::string& why) {
        std::string check;
        int rc = execSettingUp(
            pragma.c_str(),
            [](void* out, int, char** values, char**) {
                auto* text = static_cast<std::string*>(out);
                if (text->empty() && values && values[0]) {
                    *text = values[0];
                }
                return 0;
            },
            &check);
        if (rc == SQLITE_OK && check == "ok") {
            return true;
        }
        why = rc != SQLITE_OK ? sqlite3_errmsg(db_.get()) : "integrity check: " + check;
        outcome = rc == SQLITE_OK || isDamage(rc) ? Outcome::damaged : Outcome::failed;
        return false;
    }

    // The tables other than the tenants' that check themselves (rows of events, which may be
    // megabytes, each with its own checksum, checked by every reader).
    std::vector<std::string> tablesToCheck() {
        const std::vector<std::string> skipped = selfCheckingTables();
        std::vector<std::string> names;
        Statement select(db_.get(), "SELECT name FROM sqlite_schema WHERE type = 'table'");
        while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
            std::string name = columnBytes(select.get(), 0);
            if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) {
                names.push_back(std::move(name));
            }
        }
        return names;
    }

    Outcome setUp(bool closedCleanly, std::string& why) {
        // Reading the schema is the first real read of the file: a file that is not a
        // database, or whose header is damaged, fails here.
        int rc = execSettingUp("SELECT count(*) FROM sqlite_schema");
        if (rc != SQLITE_OK) {
            why = sqlite3_errmsg(db_.get());
            return isDamage(rc) ? Outcome::damaged : Outcome::failed;
        }
        // After a crash (or while another process has the file open) the whole file is
        // checked. A store that was closed cleanly has its small tables checked; reading every
        // page of a large backlog would cost milliseconds on the thread that first needs it.
        Outcome outcome = Outcome::ok;
        if (!closedCleanly) {
            if (!quickCheck("PRAGMA quick_check", outcome, why)) {
                return outcome;
            }
        } else {
            for (const std::string& table : tablesToCheck()) {
                // Quoted as an identifier: a foreign table's name may hold anything.
                std::string quoted = "\"";
                for (char c : table) {
                    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                }
                if (!quickCheck("PRAGMA quick_check(" + quoted + "\")", outcome, why)) {
                    return outcome;
                }
            }
        }
        const char* setup =
            // Pages of 4 KiB for a new store (one already made keeps its own): a transaction
            // logs every page it changed whole, at a steady low rate two or three of them for
            // a few events, which 16 KiB pages made four times as much (3 KiB of log per event
            // at 100 a second); a burst costs about the same either way.
            "PRAGMA page_size=4096;"
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=NORMAL;"
            // A burst's segments are written, delivered and deleted within seconds: with a
            // long log between checkpoints each page reaches the file once, not once per
            // version, and a delivered burst not at all (checkpointIfLongLocked says how
            // long); the log is cut back to 4 MiB after each checkpoint.
            "PRAGMA journal_size_limit=4194304;"
            // Debian's SQLite zeroes every freed page by default: a delivered row's pages
            // would be written twice more (log and file). Freed b-tree cells are still wiped;
            // the journal zeroes the rest when consent is withdrawn.
            "PRAGMA secure_delete=FAST;"
            "CREATE TABLE IF NOT EXISTS kv ("
            " key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value BLOB)";
        rc = execSettingUp(setup);
        if (rc != SQLITE_OK) {
            why = sqlite3_errmsg(db_.get());
            return isDamage(rc) ? Outcome::damaged : Outcome::failed;
        }
        {
            Statement pageSize(db_.get(), "PRAGMA page_size");
            const int bytes = pageSize && sqlite3_step(pageSize.get()) == SQLITE_ROW
                                  ? sqlite3_column_int(pageSize.get(), 0)
                                  : 0;
            pageSize_ = std::max(bytes, 512);
        }
        // The checkpoint is ours, after each commit (this replaces SQLite's own).
        sqlite3_wal_hook(db_.get(), &SqliteStore::committed, this);
        files::tightenSideFiles(path_);
        // A table of another shape under our name is not our store: move it aside as well.
        if (!prepare("SELECT type, value FROM kv WHERE key = ?1", select_) ||
            !prepare("INSERT INTO kv (key, type, value) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (key) DO UPDATE SET type = excluded.type, "
                     "value = excluded.value",
                     upsert_) ||
            !prepare("DELETE FROM kv WHERE key = ?1", delete_)) {
            why = sqlite3_errmsg(db_.get());
            return Outcome::damaged;
        }
        return Outcome::ok;
    }

    // The log is checkpointed once it holds twice the most the file had in use since it was
    // last compacted, within 1 to 128 MiB: a burst's rows, delivered before then, never reach
    // the file (the journal gives their pages back once no row is left), while a store with
    // little in it keeps a log of about 1 MiB. Judged after each commit, with the file's pages
    // as that commit left them, so a burst's first rows are not copied into the file before
    // the file has grown with them. A commit that left the file smaller was a compaction
    // (VACUUM): once the call that made it is over, the few pages still in use reach the file,
    // so that the log starts over (and is cut back) at the next write instead of growing on to
    // its checkpoint, and the most in use is counted again from there.
    static int committed(void* self, sqlite3*, const char*, int frames) {
        static_cast<SqliteStore*>(self)->checkpointIfLongLocked(frames);
        return SQLITE_OK;
    }

    void checkpointIfLongLocked(int frames) {
        mutex_.assertHeld();
        constexpr std::int64_t kLeastLogBytes = 1024 * 1024;
        constexpr std::int64_t kMostLogBytes = 128 * 1024 * 1024;
        if (!pagesInUse_ && !prepare("SELECT (SELECT page_count FROM pragma_page_count), "
                                     "(SELECT freelist_count FROM pragma_freelist_count)",
                                     pagesInUse_)) {
            return;
        }
        {
            sqlite::Reset use(pagesInUse_.get());
            if (sqlite3_step(pagesInUse_.get()) != SQLITE_ROW) {
                return;
            }
            const std::int64_t pages = sqlite3_column_int64(pagesInUse_.get(), 0);
            const bool compacted = pages < pageCount_;
            pageCount_ = pages;
            if (compacted) {
                // VACUUM holds the connection until its call is over.
                compacted_ = true;
                mostInUse_ = 0;
                return;
            }
            mostInUse_ = std::max<std::int64_t>(
                mostInUse_, (pages - sqlite3_column_int64(pagesInUse_.get(), 1)) * pageSize_);
        }
        const std::int64_t log = std::clamp(2 * mostInUse_, kLeastLogBytes, kMostLogBytes);
        if (std::int64_t{frames} * pageSize_ >= log) {
            // Without waiting for another process's readers: what they still read stays in
            // the log until a later commit checkpoints it.
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
        }
    }

    // After a compaction (this process's VACUUM, or another's that this one's commit found)
    // the few pages still in use reach the file once the call is over, without waiting for
    // another process's readers.
    void startLogOverIfCompactedLocked() {
        mutex_.assertHeld();
        if (compacted_) {
            compacted_ = false;
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
        }
    }

    // A write failed (a full disk, most likely): the log is moved into the file and cut to
    // nothing before the next one, and again before each one until that could be done, so
    // that the space the log held is free again as soon as the file system lets the file
    // take its pages. Without waiting for another process's readers.
    void failedLocked() {
        mutex_.assertHeld();
        writeFailed_ = true;
        truncateLogLocked();
    }

    void truncateLogLocked() {
        mutex_.assertHeld();
        sqlite3_busy_timeout(db_.get(), 0);
        const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                                 nullptr, nullptr);
        sqlite3_busy_handler(db_.get(), &SqliteStore::busy, this);  // the timeout 0 took it off
        if (rc == SQLITE_OK) {
            writeFailed_ = false;
        }
    }

    bool prepare(const char* sql, Statement& out) {
        out = Statement(db_.get(), sql, SQLITE_PREPARE_PERSISTENT);
        return static_cast<bool>(out);
    }

    bool exec(const char* sql) {
        return check(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }

    // Store failures after opening (disk full, the file damaged underneath us) are said once;
    // the caller carries on as if the store had forgotten.
    bool check(int rc, int expected) {
        if (rc == expected) {
            return true;
        }
        if (!reported_) {
            reported_ = true;
            NimbrelLog::error("저장소 접근 실패: " + path_ + " (" +
                              (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc)) + ")");
        }
        return false;
    }

    std::optional<std::string> get(std::string_view key, ValueType type) override {
        std::lock_guard guard(mutex_);
        if (!db_) {
            return std::nullopt;
        }
        return readLocked(key, type);
    }

    std::optional<bool> tryBoolean(std::string_view key) override {
        std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) {
            return std::nullopt;
        }
        return db_ && readLocked(key, ValueType::boolean) == std::optional<std::string>("1");
    }

    std::optional<std::string> readLocked(std::string_view key, ValueType type) {
        mutex_.assertHeld();
        sqlite::Reset use(select_.get());
        bindText(use.get(), 1, key);
        int rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE) {
            return std::nullopt;
        }
        if (!check(rc, SQLITE_ROW)) {
            return std::nullopt;
        }
        if (sqlite3_column_int(use.get(), 0) != static_cast<int>(type)) {
            return std::nullopt;  // a value of another type reads as absent
        }
        return columnBytes(use.get(), 1);
    }

    void put(std::string_view key, ValueType type, std::string_view bytes) override {
        std::lock_guard guard(mutex_);
        if (db_) {
            writeLocked(key, type, bytes);
        }
    }

    bool writeLocked(std::string_view key, ValueType type, std::string_view bytes) {
        mutex_.assertHeld();
        // One statement is one transaction (unless inside write()): a crash leaves the old value
        // or the new one.
        sqlite::Reset use(upsert_.get());
        bindText(use.get(), 1, key);
        sqlite3_bind_int(use.get(), 2, static_cast<int>(type));
        if (type == ValueType::string) {
            bindText(use.get(), 3, bytes);
        } else {
            bindBlob(use.get(), 3, bytes);
        }
        return check(sqlite3_step(use.get()), SQLITE_DONE);
    }

    OwnedMutex<std::mutex> mutex_;
    // Statements are declared after the connection so that they are finalized before it
    // closes.
    Db db_;
    int pageSize_ = 4096;
    std::int64_t mostInUse_ = 0;  // bytes, since the last compaction
    std::int64_t pageCount_ = 0;  // the file's pages as the last commit left them
    bool compacted_ = false;      // a commit left the file smaller: its log is to start over
    bool writeFailed_ = false;    // since the log was last cut after a failed write
    // Until when busy() waits for another connection (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> busyUntil_{0};
    // The tenants' statements (sqlite::Connection::kept).
    sqlite::KeptStatements kept_;
    Statement pagesInUse_;
    Statement select_;
    Statement upsert_;
    Statement delete_;
    std::string path_;
    bool reported_ = false;
};

// The last resort when no file can be used: values live as long as the process.
class MemoryStore final : public TypedStore {
  public:
    bool write(const std::function<bool(Transaction&)>& work) override {
        std::lock_guard guard(mutex_);
        if (closed_) {
            return false;
        }
        try {
            Access access(*this);
            return work(access);
        } catch (...) {
            return false;
        }
    }
    bool read(const std::function<bool(sqlite::Connection&)>&) override {
        return false;  // no tables but the values
    }
    void close() override {
        std::lock_guard guard(mutex_);
        closed_ = true;
        values_.clear();
    }

    void remove(std::string_view key) override {
        std::lock_guard guard(mutex_);
        if (auto it = values_.find(key); it != values_.end()) {
            values_.erase(it);
        }
    }
    std::optional<std::string> takeString(std::string_view key) override {
        std::lock_guard guard(mutex_);
        auto it = values_.find(key);
        if (it == values_.end() || it->second.first != ValueType::string) {
            return std::nullopt;
        }
        std::string value = std::move(it->second.second);
        values_.erase(it);
        return value;
    }

  public:
    std::optional<bool> tryBoolean(std::string_view key) override {
        std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) {
            return std::nullopt;
        }
        auto it = values_.find(key);
        return it != values_.end() && it->second.first == ValueType::boolean &&
               it->second.second == "1";
    }

  private:
    std::optional<std::string> get(std::string_view key, ValueType type) override {
        std::lock_guard guard(mutex_);
        return getLocked(key, type);
    }
    std::optional<std::string> getLocked(std::string_view key, ValueType type) const {
        mutex_.assertHeld();
        auto it = values_.find(key);
        if (it == values_.end() || it->second.first != type) {
            return std::nullopt;
        }
        return it->second.second;
    }
    void put(std::string_view key, ValueType type, std::string_view bytes) override {
        std::lock_guard guard(mutex_);
        putLocked(key, type, bytes);
    }
    void putLocked(std::string_view key, ValueType type, std::string_view bytes) {
        mutex_.assertHeld();
        if (!closed_) {
            values_.insert_or_assign(std::string(key), std::make_pair(type, std::string(bytes)));
        }
    }

    class Access final : public Transaction {
      public:
        explicit Access(MemoryStore& store) : store_(store) {}
        sqlite::Connection* sql() noexcept override { return nullptr; }
        std::optional<std::string> blob(std::string_view key) override {
            return store_.getLocked(key, ValueType::blob);
        }
        std::optional<std::string> string(std::string_view key) override {
            return store_.getLocked(key, ValueType::string);
        }
        bool boolean(std::string_view key) override {
            return store_.getLocked(key, ValueType::boolean) == std::optional<std::string>("1");
        }
        void setString(std::string_view key, std::string_view value) override {
            store_.putLocked(key, ValueType::string, value);
        }
        void setBoolean(std::string_view key, bool value) override {
            store_.putLocked(key, ValueType::boolean, value ? "1" : "0");
        }
        void remove(std::string_view key) override {
            if (auto it = store_.values_.find(key); it != store_.values_.end()) {
                store_.values_.erase(it);
            }
        }
        void reportFailure() override {}

      private:
        MemoryStore& store_;
    };

    bool closed_ = false;
    OwnedMutex<std::mutex> mutex_;
    std::map<std::string, std::pair<ValueType, std::string>, std::less<>> values_;
};

}  // namespace

bool KeyValueStore::addTenant(Tenant tenant) {
    Tenants& all = tenants();
    std::lock_guard<std::mutex> guard(all.mutex);
    for (std::string& table : tenant.selfCheckingTables) {
        all.selfCheckingTables.push_back(std::move(table));
    }
    for (std::string& suffix : tenant.companionFiles) {
        all.companionFiles.push_back(std::move(suffix));
    }
    return true;
}

std::shared_ptr<KeyValueStore> KeyValueStore::open(const std::string& path) {
    try {
        std::shared_ptr<KeyValueStore> store;
        std::string why;
        auto outcome = SqliteStore::open(path, store, why);
        if (outcome == SqliteStore::Outcome::ok) {
            return store;
        }
        if (outcome == SqliteStore::Outcome::damaged && moveAside(path)) {
            std::string secondWhy;
            if (SqliteStore::open(path, store, secondWhy) == SqliteStore::Outcome::ok) {
                NimbrelLog::error("저장소 파일이 손상되어 새로 만들었습니다: " + path);
                return store;
            }
            why = secondWhy;
        }
        NimbrelLog::error("저장소를 열 수 없어 이번 실행 동안만 메모리에 보관합니다: " + path +
                          " (" + why + ")");
    } catch (...) {
        // Out of memory while opening: the memory store below is all that is left.
    }
    return std::make_shared<MemoryStore>();
}

std::string KeyValueStore::defaultPath() {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a chain of operator+.
    const char sep = files::separator();
    std::string path = files::userDataFolder();
    path.append(1, sep).append(files::programName()).append(1, sep).append("nimbrel.sqlite");
    return path;
}

}  // namespace nimbrel
