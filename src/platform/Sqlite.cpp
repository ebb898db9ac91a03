// The SQLite helpers that the store and the journal share: text and blobs bound without a copy,
// a column's bytes, the lent Connection and Statement.
#include "platform/Sqlite.hpp"

namespace nimbrel::sqlite {

int bindText(sqlite3_stmt* s, int index, std::string_view text) {
    // A null pointer would bind NULL; the empty string must stay an empty string.
    return sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_STATIC, SQLITE_UTF8);
}

int bindBlob(sqlite3_stmt* s, int index, std::string_view bytes) {
    return sqlite3_bind_blob64(s, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                               SQLITE_STATIC);
}

// The blob pointer is fetched before the size, the order SQLite advises, so the size matches the
// form just fetched. NULL and zero-length values both come back as an empty string.
std::string columnBytes(sqlite3_stmt* s, int column) {
    const void* data = sqlite3_column_blob(s, column);
    int size = sqlite3_column_bytes(s, column);
    if (!data || size <= 0) {
        return {};
    }
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool Connection::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement& KeptStatements::get(sqlite3* db, const char* sql) {
    auto at = kept_.find(std::string_view(sql));
    if (at == kept_.end()) {
        at = kept_.emplace(sql, Statement()).first;
    }
    if (!at->second) {
        at->second = Statement(db, sql, SQLITE_PREPARE_PERSISTENT);
    }
    return at->second;
}

Statement& Connection::kept(const char* sql) {
    return kept_.get(db_, sql);
}

std::string Connection::fileName() const {
    const char* file = sqlite3_db_filename(db_, "main");
    return file ? std::string(file) : std::string();
}

Statement::Statement(sqlite3* db, const char* sql, unsigned flags) {
    if (sqlite3_prepare_v3(db, sql, -1, flags, &s_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s_);
        s_ = nullptr;
    }
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(s_);
        s_ = other.s_;
        other.s_ = nullptr;
    }
    return *this;
}

// A statement that yields a row returns SQLITE_ROW and so counts as false here.
bool Statement::run() {
    bool ok = s_ && sqlite3_step(s_) == SQLITE_DONE;
    sqlite3_reset(s_);
    return ok;
}

}  // namespace nimbrel::sqlite
