#pragma once

// The file layer the store opens its database with (SQLite's VFS): the platform's default one,
// except that a write transaction's log frames reach the log file in one write instead of two
// per page. SqliteVfs.cpp says when they are written and why that is as durable as before.
namespace nimbrel::sqlite {

// The layer's name for sqlite3_open_v2, registered with SQLite (not as its default) at the
// first call; null, which is SQLite's default layer, when it could not be.
const char* storeVfs() noexcept;

}  // namespace nimbrel::sqlite
