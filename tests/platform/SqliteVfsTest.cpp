// The store's file layer (platform/SqliteVfs) within one process: a transaction's log frames
// reach the log in a few writes, and connections of other threads, through the layer or
// through SQLite's own, never see a transaction before all of it is in the file. Across
// processes, killed writers and a full disk: tests/process/StoreLogTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/SqliteVfs.hpp"
#include "support/LogRows.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

TEST(StoreVfs, ReadersOfOtherThreadsNeverSeeATransactionBeforeAllOfItIsInTheFile) {
    ASSERT_NE(sqlite::storeVfs(), nullptr);
    TempDir dir;
    const std::string path = dir.file("log.sqlite");
    sqlite3* writer = log_rows::open(path, sqlite::storeVfs());
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(log_rows::create(writer));
    std::atomic<bool> writing{true};
    std::vector<std::string> faults(4);
    std::vector<long> reads(4, 0);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < faults.size(); ++r) {
        // Half of them through SQLite's own layer, as another library in the process would.
        readers.emplace_back([&, r] {
            sqlite3* db = log_rows::open(path, r % 2 == 0 ? sqlite::storeVfs() : nullptr);
            if (db == nullptr) {
                faults[r] = "cannot open";
                return;
            }
            std::int64_t last = -1;
            while (writing && faults[r].empty()) {
                const log_rows::Seen seen = log_rows::read(db);
                faults[r] = seen.last < last ? "a transaction seen before is gone" : seen.fault;
                last = seen.last;
                ++reads[r];
            }
            sqlite3_close(db);
        });
    }
    std::int64_t k = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (; std::chrono::steady_clock::now() < until; ++k) {
        ASSERT_EQ(log_rows::write(writer, k), SQLITE_OK) << sqlite3_errmsg(writer);
    }
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    for (std::size_t r = 0; r < faults.size(); ++r) {
        EXPECT_EQ(faults[r], "") << "reader " << r;
        EXPECT_GT(reads[r], 3) << "reader " << r;
    }
    EXPECT_GT(k, 20);
    sqlite3_close(writer);
    sqlite3* later = log_rows::open(path, nullptr);
    ASSERT_NE(later, nullptr);
    const log_rows::Seen seen = log_rows::read(later);
    EXPECT_EQ(seen.fault, "");
    EXPECT_EQ(seen.last, k - 1);
    sqlite3_close(later);
}

#if defined(__linux__)
// The process's write system calls so far (/proc/self/io).
long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") {
            return value;
        }
    }
    return -1;
}
#endif

// SQLite writes each frame of its log in two calls, header and page: a transaction of about
// 80 pages would take 160. A later SQLite that writes otherwise would make this fail rather
// than the layer silently gather nothing.
TEST(StoreVfs, ATransactionsLogFramesReachTheFileInAFewWrites) {
#if defined(__linux__)
    TempDir dir;
    sqlite3* db = log_rows::open(dir.file("log.sqlite"), sqlite::storeVfs());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(log_rows::create(db));
    sqlite3_wal_autocheckpoint(db, 0);  // only the transaction's own writes
    ASSERT_EQ(log_rows::write(db, 0), SQLITE_OK);
    const std::int64_t big = 12;  // of the largest kind
    ASSERT_GE(log_rows::rowsOf(big), 80);
    const long before = writeCalls();
    ASSERT_EQ(log_rows::write(db, big), SQLITE_OK);
    const long calls = writeCalls() - before;
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 6) << "about 80 pages: under 124 KiB a write";
    sqlite3_close(db);
#else
    GTEST_SKIP() << "counts the process's write calls in /proc";
#endif
}

}  // namespace
}  // namespace nimbrel::test
