#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <sqlite3.h>

// The few SQLite helpers the store and the event journal share, and the connection the store
// lends the journal for one call.
namespace nimbrel::sqlite {

class Statement;
class KeptStatements;

// The store's connection, lent for the duration of one call of the store (a write transaction,
// or a read under its lock): the caller prepares and runs statements on tables of its own
// through it. It owns nothing and must not be kept: the store opens and closes the connection,
// and holds its lock, its retries and its checkpoints.
class Connection {
  public:
    Connection(sqlite3* db, KeptStatements& kept) noexcept : db_(db), kept_(kept) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL of one or more statements that return no rows; true when all of it ran.
    bool exec(const char* sql);
    bool exec(const std::string& sql) { return exec(sql.c_str()); }
    // A statement prepared the first time its SQL is asked for and kept, reset, as long as the
    // connection is open: for one that runs in every transaction (parsing it again each time
    // cost more than running it). Empty when it does not prepare (asked again next time).
    Statement& kept(const char* sql);
    // The rows that the last statement changed.
    int changes() const noexcept { return sqlite3_changes(db_); }
    // What the last failure said.
    const char* lastError() const noexcept { return sqlite3_errmsg(db_); }
    // The path of the database file; empty for one that has none.
    std::string fileName() const;

  private:
    friend class Statement;
    sqlite3* db_;
    KeptStatements& kept_;
};

// Text and blobs are bound without a copy (SQLITE_STATIC): the bytes must stay alive until the
// statement has been stepped and reset. An empty value binds as empty, never as NULL.
int bindText(sqlite3_stmt* s, int index, std::string_view text);
int bindBlob(sqlite3_stmt* s, int index, std::string_view bytes);
std::string columnBytes(sqlite3_stmt* s, int column);

// One prepared statement, finalized on every way out. Empty (false) when it did not prepare;
// `flags` take SQLITE_PREPARE_PERSISTENT for a statement kept for reuse.
class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql, unsigned flags = 0);
    Statement(const Connection& db, const char* sql, unsigned flags = 0)
        : Statement(db.db_, sql, flags) {}
    ~Statement() { sqlite3_finalize(s_); }
    Statement(Statement&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const noexcept { return s_ != nullptr; }
    sqlite3_stmt* get() const noexcept { return s_; }

    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(s_, index, value);
        return *this;
    }
    Statement& bind(int index, double value) {
        sqlite3_bind_double(s_, index, value);
        return *this;
    }
    Statement& bindBlob(int index, std::string_view bytes) {
        sqlite::bindBlob(s_, index, bytes);
        return *this;
    }
    // Steps a statement that returns no rows; true when it ran to its end. Resets it either way.
    bool run();

  private:
    sqlite3_stmt* s_ = nullptr;
};

// The statements kept for a connection (Connection::kept), by their SQL; its owner clears them
// before it closes the connection.
class KeptStatements {
  public:
    Statement& get(sqlite3* db, const char* sql);
    void clear() noexcept { kept_.clear(); }

  private:
    std::map<std::string, Statement, std::less<>> kept_;  // nodes: references stay valid
};

// Resets a kept statement and clears its bindings on every way out, so that the next use
// starts clean and no read transaction is left open.
class Reset {
  public:
    explicit Reset(sqlite3_stmt* s) : s_(s) {}
    ~Reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    sqlite3_stmt* get() const noexcept { return s_; }

  private:
    sqlite3_stmt* s_;
};

}  // namespace nimbrel::sqlite
