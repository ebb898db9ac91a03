// The store's log at a steady low rate: events recorded at 100 a second for a while, with the
// service taking every batch and with the service away (everything waits in the store), and
// what that wrote into SQLite's log (the -wal file) per event, and how large the log grew.
// Counted by a VFS of this program's own around SQLite's default one, so the figures are the
// bytes handed to the log file, whatever the checkpoints do with it afterwards.
//
//   bench_events_log [SECONDS] [--budget BYTES]
//
// SECONDS per case (default 15); --budget replaces the 1 KiB per event the log may cost (to
// see the check fail). Exit code 1 when a case is over its budget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "events/EventDelivery.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
using namespace nimbrel;

namespace {

// A VFS that forwards everything to the default one and counts what is written to a log.
struct Counts {
    sqlite3_int64 logBytes = 0;    // handed to xWrite of a -wal file
    sqlite3_int64 largestLog = 0;  // the furthest a write reached into one
};
Counts gCounts;
sqlite3_vfs* gBase = nullptr;
sqlite3_vfs gCounting;

struct CountingFile {
    sqlite3_file base;    // our methods
    bool log;             // a -wal file
    sqlite3_file* inner;  // the default VFS's file, right after this struct
};

sqlite3_file* inner(sqlite3_file* f) {
    return reinterpret_cast<CountingFile*>(f)->inner;
}

int cClose(sqlite3_file* f) {
    return inner(f)->pMethods ? inner(f)->pMethods->xClose(inner(f)) : SQLITE_OK;
}
int cRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return inner(f)->pMethods->xRead(inner(f), p, n, at);
}
int cWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (reinterpret_cast<CountingFile*>(f)->log) {
        gCounts.logBytes += n;
        gCounts.largestLog = std::max(gCounts.largestLog, at + n);
    }
    return inner(f)->pMethods->xWrite(inner(f), p, n, at);
}
int cTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return inner(f)->pMethods->xTruncate(inner(f), size);
}
int cSync(sqlite3_file* f, int flags) {
    return inner(f)->pMethods->xSync(inner(f), flags);
}
int cFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return inner(f)->pMethods->xFileSize(inner(f), size);
}
int cLock(sqlite3_file* f, int level) {
    return inner(f)->pMethods->xLock(inner(f), level);
}
int cUnlock(sqlite3_file* f, int level) {
    return inner(f)->pMethods->xUnlock(inner(f), level);
}
int cCheckReservedLock(sqlite3_file* f, int* out) {
    return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
}
int cFileControl(sqlite3_file* f, int op, void* arg) {
    return inner(f)->pMethods->xFileControl(inner(f), op, arg);
}
int cSectorSize(sqlite3_file* f) {
    return inner(f)->pMethods->xSectorSize(inner(f));
}
int cDeviceCharacteristics(sqlite3_file* f) {
    return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}
int cShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int cShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void cShmBarrier(sqlite3_file* f) {
    inner(f)->pMethods->xShmBarrier(inner(f));
}
int cShmUnmap(sqlite3_file* f, int deleteFlag) {
    return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag);
}
int cFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return inner(f)->pMethods->xFetch(inner(f), at, n, out);
}
int cUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return inner(f)->pMethods->xUnfetch(inner(f), at, p);
}

const sqlite3_io_methods kMethods = {3,
                                     cClose,
                                     cRead,
                                     cWrite,
                                     cTruncate,
                                     cSync,
                                     cFileSize,
                                     cLock,
                                     cUnlock,
                                     cCheckReservedLock,
                                     cFileControl,
                                     cSectorSize,
                                     cDeviceCharacteristics,
                                     cShmMap,
                                     cShmLock,
                                     cShmBarrier,
                                     cShmUnmap,
                                     cFetch,
                                     cUnfetch};

int cOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counting = reinterpret_cast<CountingFile*>(file);
    counting->inner = reinterpret_cast<sqlite3_file*>(counting + 1);
    counting->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = gBase->xOpen(gBase, name, counting->inner, flags, outFlags);
    // SQLite calls xClose only when pMethods is set, also after a failed open.
    counting->base.pMethods = counting->inner->pMethods ? &kMethods : nullptr;
    return rc;
}

void registerCountingVfs() {
    gBase = sqlite3_vfs_find(nullptr);
    gCounting = *gBase;
    gCounting.zName = "nimbrel-bench-counting";
    gCounting.szOsFile = static_cast<int>(sizeof(CountingFile)) + gBase->szOsFile;
    gCounting.xOpen = cOpen;
    gCounting.pAppData = nullptr;
    sqlite3_vfs_register(&gCounting, 1);  // the default from now on
}

struct Case {
    const char* name;
    bool serviceAway;
};

struct Figures {
    double logBytesPerEvent = 0;
    double largestLogMiB = 0;
    long events = 0;
    std::size_t delivered = 0;
};

Figures run(const Case& c, std::chrono::seconds seconds) {
    test::TempDir dir;
    test::LoopbackService service;
    if (c.serviceAway) {
        service.stop();
    }
    RetryPolicy quick;
    quick.waits = {100ms};
    auto client = NetworkClient::create(service.url(), "bench", quick);
    auto store = KeyValueStore::open(dir.file("log.sqlite"));
    auto tracker = EventTracker::create(std::make_shared<EventDelivery>(client), store,
                                        MainThread([](auto) {}), nullptr);
    tracker->pendingCount();  // the writer has read where the stored events lie
    const Counts before = gCounts;
    gCounts.largestLog = 0;

    // 100 a second, one every 10 ms, on one thread, as an app records them.
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + seconds;
    for (auto next = start; next < end; next += 10ms) {
        std::this_thread::sleep_until(next);
        tracker->track("screen_view", std::nullopt, std::nullopt);
        ++f.events;
    }
    tracker->storeNow(std::chrono::steady_clock::now() + 5s);
    tracker->stop(std::chrono::steady_clock::now() + 5s);
    f.delivered = service.requests().size();
    f.logBytesPerEvent =
        static_cast<double>(gCounts.logBytes - before.logBytes) / static_cast<double>(f.events);
    f.largestLogMiB = static_cast<double>(gCounts.largestLog) / (1024.0 * 1024.0);
    store->close();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 15;
    double budget = 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
            budget = std::atof(argv[++i]);
        } else {
            seconds = std::max(1L, std::atol(argv[i]));
        }
    }
    registerCountingVfs();
    NimbrelLog::setDestination([](LogLevel, std::string_view) {}, LogLevel::info);
    bool over = false;
    for (const Case& c : {Case{"service taking every batch", false}, Case{"service away", true}}) {
        const Figures f = run(c, std::chrono::seconds(seconds));
        const bool within = f.logBytesPerEvent <= budget;
        over = over || !within;
        std::printf(
            "%-27s %ld events at 100/s: log bytes per event %.0f (budget %.0f): %s; largest log "
            "%.2f MiB; %zu requests delivered\n",
            c.name, f.events, f.logBytesPerEvent, budget, within ? "within" : "over",
            f.largestLogMiB, f.delivered);
        std::fflush(stdout);
    }
    return over ? 1 : 0;
}
