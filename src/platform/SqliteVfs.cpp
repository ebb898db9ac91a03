// A file layer over SQLite's default one (unix or win32) that gathers the writes of a write
// transaction to its write-ahead log into one write. SQLite writes each log frame with two
// calls, its 24-byte header and then its page, so a transaction of a few hundred pages cost as
// many hundred system calls; here consecutive writes to the log are kept in memory and reach
// the file in one call.
//
// When they are written, and why that is as durable and as safe for other processes as before
// (wal.c: sqlite3WalFrames, walIndexWriteHdr, walCheckpoint):
// - At the latest when the commit frame's page is written, inside that write: a failure (a full
//   disk) fails the commit exactly as the page's own write did, and once the commit returns,
//   every frame of it is in the file, as before. The commit frame is the one whose header
//   carries the database's size (its bytes 4 to 7); until the transaction is published, what
//   follows it (checksums rewritten in place, the log's size limit) goes straight through.
// - Before SQLite publishes new frames to other connections, of this process or another: it
//   writes the wal-index header (in the -shm) after walFrames returned, with a barrier between
//   its two copies, and a reader takes the header only when both copies agree. Every call on
//   the database file that could publish or hand the log on (the -shm's barrier, locks and
//   unmapping, locks, syncs, file controls such as SQLite's end of a commit, truncation,
//   closing) first writes what is gathered; so do the log's own calls other than writes
//   (reads, syncs, size, truncation, closing). What such a call could not write (it cannot
//   fail) can only be frames of a transaction not committed, which no reader looks at.
// - A write that does not continue the gathered ones (nor rewrites part of them) first writes
//   those, so the file sees the writes in their order; at most kMostGathered are held.
// The database file's own writes (a checkpoint's), the -shm, the rollback journal and temporary
// files are the default layer's, unchanged. A layer whose files lack the version-3 methods is
// used as it is.
#include "platform/SqliteVfs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

namespace nimbrel::sqlite {
namespace {

// The unix layer writes less than 128 KiB in one call (it cuts a longer write short): 30 frames
// of 4 KiB pages, so a transaction of the journal's writer (about 1 MiB) takes 9 writes.
constexpr std::size_t kMostGathered = 124 * 1024;
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* underlying = nullptr;  // set once, before the layer is registered

struct LogFile;

struct DatabaseFile {
    sqlite3_file base;
    sqlite3_file* real;
    LogFile* log;  // this connection's log while it is open (used on the connection's thread)
};

struct LogFile {
    sqlite3_file base;
    sqlite3_file* real;
    DatabaseFile* database;  // null: nothing is gathered
    unsigned char* data;
    std::size_t size;
    std::size_t capacity;
    sqlite3_int64 start;         // the file offset of data[0]
    sqlite3_int64 commitPageAt;  // where the commit frame's page goes once its header came
    bool straight;               // the commit frame is written: until it is published
};

constexpr std::size_t kHeaderBytes = (std::max(sizeof(DatabaseFile), sizeof(LogFile)) + 7) / 8 * 8;

sqlite3_file* realOf(sqlite3_file* f) {
    return reinterpret_cast<DatabaseFile*>(f)->real;
}
LogFile* logOf(sqlite3_file* f) {
    return reinterpret_cast<LogFile*>(f);
}
DatabaseFile* databaseOf(sqlite3_file* f) {
    return reinterpret_cast<DatabaseFile*>(f);
}

// Writes what is gathered; it is let go of either way (what failed was not committed: the write
// that reports the failure fails its transaction).
int writeGathered(LogFile* log) {
    if (log->size == 0) {
        return SQLITE_OK;
    }
    sqlite3_file* real = log->real;
    const int rc = real->pMethods->xWrite(real, log->data, static_cast<int>(log->size), log->start);
    log->size = 0;
    log->commitPageAt = -1;
    return rc;
}

// The database file says the transaction may be published (or is over): the log is written.
int logReached(DatabaseFile* database) {
    LogFile* log = database->log;
    if (log == nullptr) {
        return SQLITE_OK;
    }
    const int rc = writeGathered(log);
    log->straight = false;
    return rc;
}

bool gather(LogFile* log, const void* bytes, std::size_t amount, sqlite3_int64 offset) {
    if (log->size + amount > log->capacity) {
        const std::size_t capacity = std::min(
            kMostGathered, std::max({log->size + amount, 2 * log->capacity, std::size_t{65536}}));
        auto* grown = static_cast<unsigned char*>(std::realloc(log->data, capacity));
        if (grown == nullptr) {
            return false;
        }
        log->data = grown;
        log->capacity = capacity;
    }
    if (log->size == 0) {
        log->start = offset;
    }
    std::memcpy(log->data + log->size, bytes, amount);
    log->size += amount;
    return true;
}

// --- the log -------------------------------------------------------------------------------

int logWrite(sqlite3_file* f, const void* bytes, int amount, sqlite3_int64 offset) {
    LogFile* log = logOf(f);
    sqlite3_file* real = log->real;
    const auto n = static_cast<std::size_t>(amount);
    if (log->database == nullptr || log->straight || amount <= 0) {
        const int rc = writeGathered(log);
        return rc != SQLITE_OK ? rc : real->pMethods->xWrite(real, bytes, amount, offset);
    }
    const sqlite3_int64 end = log->start + static_cast<sqlite3_int64>(log->size);
    if (log->size > 0 && offset >= log->start && offset + amount <= end) {
        // A page written again within the transaction: its frame is still here.
        std::memcpy(log->data + (offset - log->start), bytes, n);
    } else {
        if (log->size > 0 && (offset != end || log->size + n > kMostGathered)) {
            if (const int rc = writeGathered(log); rc != SQLITE_OK) {
                return rc;
            }
        }
        if (n > kMostGathered || !gather(log, bytes, n, offset)) {
            const int rc = writeGathered(log);
            return rc != SQLITE_OK ? rc : real->pMethods->xWrite(real, bytes, amount, offset);
        }
    }
    if (amount == kFrameHeaderBytes) {
        const auto* header = static_cast<const unsigned char*>(bytes);
        const bool commits = (header[4] | header[5] | header[6] | header[7]) != 0;
        log->commitPageAt = commits ? offset + kFrameHeaderBytes : -1;
        return SQLITE_OK;
    }
    if (offset == log->commitPageAt) {
        log->straight = true;
        return writeGathered(log);
    }
    return SQLITE_OK;
}

int logClose(sqlite3_file* f) {
    LogFile* log = logOf(f);
    const int written = writeGathered(log);
    if (log->database != nullptr && log->database->log == log) {
        log->database->log = nullptr;
    }
    std::free(log->data);
    log->data = nullptr;
    log->capacity = 0;
    const int rc = log->real->pMethods->xClose(log->real);
    return written != SQLITE_OK ? written : rc;
}

// The log's other calls see the file as the writes so far left it.
int logRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xRead(realOf(f), out, amount, offset);
}
int logTruncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int logSync(sqlite3_file* f, int flags) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xSync(realOf(f), flags);
}
int logFileSize(sqlite3_file* f, sqlite3_int64* size) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int logLock(sqlite3_file* f, int level) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xLock(realOf(f), level);
}
int logUnlock(sqlite3_file* f, int level) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int logFileControl(sqlite3_file* f, int op, void* arg) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int logFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    const int rc = writeGathered(logOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}

// --- the database file ---------------------------------------------------------------------

// Calls that may publish the log's frames, or end the transaction: the log is written first.
int databaseClose(sqlite3_file* f) {
    DatabaseFile* database = databaseOf(f);
    const int written = logReached(database);
    if (database->log != nullptr) {
        database->log->database = nullptr;  // closed after it: from now on written straight
        database->log = nullptr;
    }
    const int rc = database->real->pMethods->xClose(database->real);
    return written != SQLITE_OK ? written : rc;
}
int databaseSync(sqlite3_file* f, int flags) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xSync(realOf(f), flags);
}
int databaseTruncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int databaseLock(sqlite3_file* f, int level) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xLock(realOf(f), level);
}
int databaseUnlock(sqlite3_file* f, int level) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int databaseFileControl(sqlite3_file* f, int op, void* arg) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int databaseShmLock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void databaseShmBarrier(sqlite3_file* f) {
    // Nothing committed is left to write here (see the top of the file).
    logReached(databaseOf(f));
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int databaseShmUnmap(sqlite3_file* f, int deleteFlag) {
    const int rc = logReached(databaseOf(f));
    return rc != SQLITE_OK ? rc : realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}

// --- passed on as they are -----------------------------------------------------------------

int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return realOf(f)->pMethods->xRead(realOf(f), out, amount, offset);
}
int write(sqlite3_file* f, const void* bytes, int amount, sqlite3_int64 offset) {
    return realOf(f)->pMethods->xWrite(realOf(f), bytes, amount, offset);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int checkReservedLock(sqlite3_file* f, int* out) {
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int sectorSize(sqlite3_file* f) {
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int deviceCharacteristics(sqlite3_file* f) {
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int shmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), page, pageSize, extend, out);
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void shmBarrier(sqlite3_file* f) {
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int shmUnmap(sqlite3_file* f, int deleteFlag) {
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
}

const sqlite3_io_methods kDatabaseMethods = {3,
                                             databaseClose,
                                             read,
                                             write,
                                             databaseTruncate,
                                             databaseSync,
                                             fileSize,
                                             databaseLock,
                                             databaseUnlock,
                                             checkReservedLock,
                                             databaseFileControl,
                                             sectorSize,
                                             deviceCharacteristics,
                                             shmMap,
                                             databaseShmLock,
                                             databaseShmBarrier,
                                             databaseShmUnmap,
                                             fetch,
                                             unfetch};

const sqlite3_io_methods kLogMethods = {3,
                                        logClose,
                                        logRead,
                                        logWrite,
                                        logTruncate,
                                        logSync,
                                        logFileSize,
                                        logLock,
                                        logUnlock,
                                        checkReservedLock,
                                        logFileControl,
                                        sectorSize,
                                        deviceCharacteristics,
                                        shmMap,
                                        shmLock,
                                        shmBarrier,
                                        shmUnmap,
                                        logFetch,
                                        unfetch};

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    const bool isDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const bool isLog = (flags & SQLITE_OPEN_WAL) != 0;
    f->pMethods = nullptr;
    if (isDatabase || isLog) {
        auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderBytes);
        const int rc = underlying->xOpen(underlying, name, real, flags, outFlags);
        if (real->pMethods == nullptr) {
            return rc;  // nothing to close
        }
        if (real->pMethods->iVersion >= 3) {
            if (isDatabase) {
                auto* database = databaseOf(f);
                database->real = real;
                database->log = nullptr;
                f->pMethods = &kDatabaseMethods;
            } else {
                auto* log = logOf(f);
                *log = LogFile{};
                log->real = real;
                log->commitPageAt = -1;
                // The connection's database file, opened before its log (SQLite's own lookup).
                sqlite3_file* owner = name ? sqlite3_database_file_object(name) : nullptr;
                if (owner != nullptr && owner->pMethods == &kDatabaseMethods &&
                    databaseOf(owner)->log == nullptr) {
                    log->database = databaseOf(owner);
                    log->database->log = log;
                }
                f->pMethods = &kLogMethods;
            }
            return rc;
        }
        real->pMethods->xClose(real);  // an older kind of file: used as it is, below
    }
    return underlying->xOpen(underlying, name, f, flags, outFlags);
}

}  // namespace

const char* storeVfs() noexcept {
    static const char* const name = []() -> const char* {
        if (sqlite3_initialize() != SQLITE_OK) {
            return nullptr;
        }
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) {
            return nullptr;
        }
        underlying = real;
        static sqlite3_vfs layer;
        layer = *real;  // the calls that take no file are the default layer's own
        layer.pNext = nullptr;
        layer.zName = "nimbrel-store";
        layer.szOsFile = static_cast<int>(kHeaderBytes) + real->szOsFile;
        layer.xOpen = open;
        return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
    }();
    return name;
}

}  // namespace nimbrel::sqlite
