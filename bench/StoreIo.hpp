#pragma once

// What the store asks of the file system, counted inside this process through SQLite's own
// hooks: a VFS over the default one, made the default, counts the writes, syncs and reads of
// every database file and log that is opened after install(); and every connection opened after
// it traces the rows its statements return, so that the events read back from the journal (rows
// with a "records" column) are counted. Sockets, pipes and eventfds are never counted, and the
// library is not changed. SQLite's unix VFS makes one pwrite64 per write, one fdatasync (or
// fsync) per sync and one pread64 per read that the page cache does not answer.
#include <atomic>
#include <cstdint>
#include <cstring>

#include <sqlite3.h>

namespace nimbrel::bench::store_io {

enum Kind { kFile = 0, kLog = 1, kOther = 2, kKinds = 3 };

struct Counts {
    std::atomic<std::uint64_t> writes[kKinds] = {};
    std::atomic<std::uint64_t> writtenBytes[kKinds] = {};
    std::atomic<std::uint64_t> syncs[kKinds] = {};
    std::atomic<std::uint64_t> reads[kKinds] = {};
    std::atomic<std::uint64_t> readBytes[kKinds] = {};
    std::atomic<std::uint64_t> truncates{0};
    // Rows read back from the journal that carry event records, and the events in them.
    std::atomic<std::uint64_t> recordRows{0};
    std::atomic<std::uint64_t> recordEvents{0};

    std::uint64_t total(const std::atomic<std::uint64_t> (&of)[kKinds]) const {
        return of[0] + of[1] + of[2];
    }
};

inline Counts& counts() {
    static Counts c;
    return c;
}

namespace detail {

struct File {
    sqlite3_file base;
    sqlite3_file* real;
    Kind kind;
};

inline sqlite3_vfs*& realVfs() {
    static sqlite3_vfs* v = nullptr;
    return v;
}

inline sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}
inline Kind kindOf(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->kind;
}

inline int close(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
inline int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    counts().reads[kindOf(f)]++;
    counts().readBytes[kindOf(f)] += static_cast<std::uint64_t>(amount);
    return real(f)->pMethods->xRead(real(f), out, amount, offset);
}
inline int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    counts().writes[kindOf(f)]++;
    counts().writtenBytes[kindOf(f)] += static_cast<std::uint64_t>(amount);
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
    counts().truncates++;
    return real(f)->pMethods->xTruncate(real(f), size);
}
inline int sync(sqlite3_file* f, int flags) {
    counts().syncs[kindOf(f)]++;
    return real(f)->pMethods->xSync(real(f), flags);
}
inline int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
inline int lock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
inline int unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
inline int checkReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int fileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int sectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
inline int deviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int shmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, pageSize, extend, out);
}
inline int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void shmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
inline int shmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
inline int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

inline const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {3,
                                         close,
                                         read,
                                         write,
                                         truncate,
                                         sync,
                                         fileSize,
                                         lock,
                                         unlock,
                                         checkReservedLock,
                                         fileControl,
                                         sectorSize,
                                         deviceCharacteristics,
                                         shmMap,
                                         shmLock,
                                         shmBarrier,
                                         shmUnmap,
                                         fetch,
                                         unfetch};
    return &m;
}

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->kind = (flags & SQLITE_OPEN_MAIN_DB) ? kFile : (flags & SQLITE_OPEN_WAL) ? kLog : kOther;
    const int rc = realVfs()->xOpen(realVfs(), name, file->real, flags, outFlags);
    f->pMethods = nullptr;  // SQLite calls nothing on a file without methods
    if (file->real->pMethods == nullptr) {
        return rc;
    }
    if (file->real->pMethods->iVersion < 3) {  // not the unix VFS: these would call past its end
        file->real->pMethods->xClose(file->real);
        return SQLITE_CANTOPEN;
    }
    f->pMethods = methods();
    return rc;
}

inline int traceRow(unsigned type, void*, void* statement, void*) {
    if (type != SQLITE_TRACE_ROW) {
        return 0;
    }
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    bool records = false;
    int countColumn = -1;
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (name != nullptr && std::strcmp(name, "records") == 0) {
            records = true;
        } else if (name != nullptr && std::strcmp(name, "count") == 0) {
            countColumn = i;
        }
    }
    if (records) {
        counts().recordRows++;
        if (countColumn >= 0 && sqlite3_column_type(stmt, countColumn) == SQLITE_INTEGER) {
            counts().recordEvents +=
                static_cast<std::uint64_t>(sqlite3_column_int64(stmt, countColumn));
        }
    }
    return 0;
}

inline int onOpen(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_ROW, traceRow, nullptr);
    return SQLITE_OK;
}

}  // namespace detail

// Installs the counting VFS as the default and the row tracing: before any store is opened.
inline bool install() {
    static sqlite3_vfs shim;
    if (detail::realVfs() != nullptr) {
        return true;
    }
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) {
        return false;
    }
    detail::realVfs() = real;
    shim = *real;  // the calls that take no file go straight to the real ones
    shim.zName = "nimbrel-bench-counting";
    shim.szOsFile = static_cast<int>(sizeof(detail::File)) + real->szOsFile;
    shim.xOpen = detail::open;
    shim.pNext = nullptr;
    return sqlite3_vfs_register(&shim, 1) == SQLITE_OK &&
           sqlite3_auto_extension(reinterpret_cast<void (*)()>(detail::onOpen)) == SQLITE_OK;
}

}  // namespace nimbrel::bench::store_io
