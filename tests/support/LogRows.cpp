/*
 * Generates transactions whose row counts, sizes and bytes follow from the transaction and row
 * numbers alone, then checks a database against the same rules. The reader needs no record of what
 * was written: it recomputes sizes and row counts, and checks bytes by their stored checksum.
 * Changing a formula can therefore make rows in an existing file read as faults. Call create on a
 * new database before write or read.
 */
#include "support/LogRows.hpp"

#include <map>

#include "platform/Crc32c.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel::test::log_rows {

// Transaction 0 has 2 rows, 1 has 39 (37 + 2) and 12 has the full 90 (444 % 89 = 88, plus 2).
// Numbers must not be negative, or the remainder could be too.
int rowsOf(std::int64_t transaction) {
    // From 2 rows (a few pages) to 90 (about 300 KiB, more than one write's worth).
    return 2 + static_cast<int>((transaction * 37) % 89);
}

namespace {

// The added 1 keeps transaction 0, row 0 from a zero seed, a state that the xorshift in payloadOf
// could never leave.
std::uint64_t seedOf(std::int64_t transaction, int row) {
    return static_cast<std::uint64_t>(transaction) * 1000003u +
           static_cast<std::uint64_t>(row) * 7919u + 1;
}

// From 1500 to 4099 bytes: transaction 1, row 2 has seed 1015842, whose remainder 1842 gives 3342.
std::size_t sizeOf(std::int64_t transaction, int row) {
    return 1500 + seedOf(transaction, row) % 2600;
}

}  // namespace

std::string payloadOf(std::int64_t transaction, int row) {
    std::uint64_t state = seedOf(transaction, row);
    std::string payload(sizeOf(transaction, row), '\0');
    for (char& c : payload) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    return payload;
}

sqlite3* open(const std::string& path, const char* vfs) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) !=
        SQLITE_OK) {
        // A failed open can still leave a handle to release; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // The page size comes first because it cannot change once the database is in WAL mode.
    if (sqlite3_exec(db,
                     "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

bool create(sqlite3* db) {
    return sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS log (tx INTEGER NOT NULL, row INTEGER NOT "
                        "NULL, payload BLOB NOT NULL, crc INTEGER NOT NULL, PRIMARY KEY (tx, row))",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

int write(sqlite3* db, std::int64_t transaction) {
    // Takes the write lock up front, so a busy database fails here, with nothing to roll back.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    {
        sqlite::Statement insert(db,
                                 "INSERT INTO log (tx, row, payload, crc) VALUES (?1, ?2, ?3, ?4)");
        for (int row = 0; insert && row < rowsOf(transaction); ++row) {
            const std::string payload = payloadOf(transaction, row);
            insert.bind(1, transaction).bind(2, std::int64_t{row}).bindBlob(3, payload);
            insert.bind(4, std::int64_t{crc32c(payload)});
            if (!insert.run()) {
                rc = sqlite3_errcode(db);
                break;
            }
        }
        // A statement that did not prepare skips the loop with rc still SQLITE_OK, which would
        // commit an empty transaction.
        if (!insert) {
            rc = sqlite3_errcode(db);
        }
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return rc;
        }
    }
    const int failed = rc != SQLITE_OK ? rc : SQLITE_ERROR;
    // A failed COMMIT also ends here, since it can leave the transaction open.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
}

Seen read(sqlite3* db) {
    Seen seen;
    std::map<std::int64_t, int> rows;
    sqlite::Statement select(db, "SELECT tx, row, payload, crc FROM log ORDER BY tx, row");
    if (!select) {
        seen.fault = std::string("cannot read: ") + sqlite3_errmsg(db);
        return seen;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        const std::int64_t tx = sqlite3_column_int64(select.get(), 0);
        const auto row = static_cast<int>(sqlite3_column_int64(select.get(), 1));
        const std::string payload = sqlite::columnBytes(select.get(), 2);
        // The checksum and size tell bytes that were not yet in the file from the written ones.
        if (sqlite3_column_int64(select.get(), 3) != std::int64_t{crc32c(payload)} ||
            payload.size() != sizeOf(tx, row)) {
            seen.fault = "transaction " + std::to_string(tx) + ", row " + std::to_string(row) +
                         ": its payload is not the one written";
            return seen;
        }
        // The map entry starts at 0 and is both the rows seen and the next row number expected,
        // which relies on the query's order.
        if (row != rows[tx]++) {
            seen.fault = "transaction " + std::to_string(tx) + " lacks row " + std::to_string(row);
            return seen;
        }
    }
    // An error ends the loop just as the last row does; only SQLITE_DONE means that everything was
    // read.
    if (rc != SQLITE_DONE) {
        seen.fault = std::string("the read stopped: ") + sqlite3_errmsg(db);
        return seen;
    }
    // Gaps were caught above, so a short count means missing final rows, such as 38 of transaction
    // 1's 39. Keys ascend, so last ends as the highest.
    for (const auto& [tx, count] : rows) {
        if (count != rowsOf(tx)) {
            seen.fault = "transaction " + std::to_string(tx) +
                         " is torn: " + std::to_string(count) + " of its " +
                         std::to_string(rowsOf(tx)) + " rows";
            return seen;
        }
        ++seen.transactions;
        seen.last = tx;
    }
    return seen;
}

}  // namespace nimbrel::test::log_rows
