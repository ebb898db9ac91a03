#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

// The few SQLite helpers the store and the event journal share.
namespace nimbrel::sqlite {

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
