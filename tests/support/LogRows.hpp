#pragma once

// Rows that show a torn, half-seen or lost transaction, for the tests of the store's file layer
// (platform/SqliteVfs): transaction k holds rowsOf(k) rows of payloads made from (k, row), each
// with a CRC-32C of its payload, so that a reader can check every row it sees and that every
// transaction it sees is whole. Transactions differ in size, from a few pages to more than
// the layer gathers into one write.
#include <cstdint>
#include <string>

#include <sqlite3.h>

namespace nimbrel::test::log_rows {

// How many rows transaction k holds, and the payload of one of them.
int rowsOf(std::int64_t transaction);
std::string payloadOf(std::int64_t transaction, int row);

// Opens `path` (creating it) in WAL mode as the store does, through `vfs` (null: SQLite's
// default); null when it could not.
sqlite3* open(const std::string& path, const char* vfs);
// The table, once.
bool create(sqlite3* db);
// Writes transaction k whole, in one transaction; SQLite's result (SQLITE_OK when committed).
int write(sqlite3* db, std::int64_t transaction);

struct Seen {
    std::int64_t transactions = 0;  // how many whole transactions
    std::int64_t last = -1;         // the highest one
    std::string fault;              // empty when every row and transaction is whole
};
// Reads every row in one read transaction and checks them.
Seen read(sqlite3* db);

}  // namespace nimbrel::test::log_rows
