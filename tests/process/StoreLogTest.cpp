// The store's file layer (platform/SqliteVfs: a transaction's log frames gathered into few
// writes) across processes: readers in other processes, through the layer or through SQLite's
// own, never see a transaction before all of it is in the file; a writer killed at any moment
// loses no transaction whose commit returned; on a full disk the commit that does not fit
// fails and the store stays whole. The processes are nimbrel_store_log_child, over the rows of
// support/LogRows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "support/ChildProcess.hpp"
#include "support/LogRows.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start(const std::string& mode, const std::string& path,
                                    const std::string& layer, long n) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{NIMBREL_STORE_LOG_CHILD, mode, path, layer, std::to_string(n)});
}

// The last "<word> <k>" line's k, or -1.
std::int64_t last(const ChildProcess& child, const std::string& word) {
    std::int64_t found = -1;
    std::istringstream lines(child.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(word + " ", 0) == 0) {
            found = std::stoll(line.substr(word.size() + 1));
        }
    }
    return found;
}

// The file in WAL mode with its table, before any child starts: children that all made it at
// once would wait for each other's locks to change the journal mode (a slow start, as under a
// sanitizer, makes them meet), which is not what the tests look at.
bool prepare(const std::string& path) {
    sqlite3* db = log_rows::open(path, nullptr);
    const bool made = db != nullptr && log_rows::create(db);
    sqlite3_close(db);
    return made;
}

log_rows::Seen readWithSqlitesOwnLayer(const std::string& path) {
    sqlite3* db = log_rows::open(path, nullptr);
    if (db == nullptr) {
        return {0, -1, "cannot open"};
    }
    log_rows::Seen seen = log_rows::read(db);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    if (seen.fault.empty() &&
        (sqlite3_step(check) != SQLITE_ROW ||
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) != "ok")) {
        seen.fault = "the integrity check fails";
    }
    sqlite3_finalize(check);
    sqlite3_close(db);
    return seen;
}

TEST(StoreLog, ReadersInOtherProcessesNeverSeeATransactionBeforeAllOfItIsInTheFile) {
    TempDir dir;
    const std::string path = dir.file("log.sqlite");
    ASSERT_TRUE(prepare(path));
    auto writer = start("write", path, "store", 3);
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (const char* layer : {"default", "default", "store", "store"}) {
        readers.push_back(start("read", path, layer, 3));
    }
    ASSERT_TRUE(writer->waitForExit(30s)) << writer->describeStatus();
    EXPECT_TRUE(writer->exitedWith(0)) << writer->output();
    const std::int64_t committed = last(*writer, "committed");
    EXPECT_GT(committed, 20) << "the writer wrote little: " << writer->output().substr(0, 200);
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitForExit(30s));
        EXPECT_TRUE(reader->exitedWith(0)) << reader->output();
        EXPECT_GE(last(*reader, "ok"), 3) << "too few reads: " << reader->output();
    }
    const log_rows::Seen seen = readWithSqlitesOwnLayer(path);
    EXPECT_EQ(seen.fault, "");
    EXPECT_EQ(seen.last, committed);
}

TEST(StoreLog, AWriterKilledAtAnyMomentLosesNoTransactionWhoseCommitReturned) {
    TempDir dir;
    const std::string path = dir.file("log.sqlite");
    std::mt19937 random(20270104);
    std::uniform_int_distribution<int> after(5, 250);
    // A writer killed before it made the table (a slow start, as under a sanitizer) would
    // leave nothing to read.
    ASSERT_TRUE(prepare(path));
    for (int round = 0; round < 15; ++round) {
        auto writer = start("write", path, "store", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(after(random)));
        writer->kill();
        ASSERT_TRUE(writer->waitForExit(10s));
        const std::int64_t committed = last(*writer, "committed");
        const log_rows::Seen seen = readWithSqlitesOwnLayer(path);
        ASSERT_EQ(seen.fault, "") << "round " << round;
        // A transaction may also be whole in the file before its commit returned.
        EXPECT_GE(seen.last, committed) << "round " << round << ": a committed transaction is lost";
        EXPECT_EQ(seen.transactions, seen.last + 1) << "round " << round;
    }
}

// The limits fall at different points of a transaction: within a gathered write, at its
// commit, and at the log's first write.
TEST(StoreLog, OnAFullDiskTheCommitThatDoesNotFitFailsAndTheStoreStaysWhole) {
    for (long limit : {1L << 20, (3L << 19) + 7000, (2L << 20) + 100'000}) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        TempDir dir;
        const std::string path = dir.file("log.sqlite");
        auto filler = start("fill", path, "store", limit);
        ASSERT_TRUE(filler->waitForExit(30s)) << filler->describeStatus();
        ASSERT_TRUE(filler->exitedWith(0)) << filler->output();
        const std::int64_t committed = last(*filler, "committed");
        EXPECT_EQ(last(*filler, "failed"), committed + 1) << filler->output();
        EXPECT_EQ(last(*filler, "reads"), committed) << "what the failed commit's process reads";
        const log_rows::Seen seen = readWithSqlitesOwnLayer(path);
        EXPECT_EQ(seen.fault, "");
        EXPECT_EQ(seen.last, committed) << "the failed transaction is not there";
        // With room again, the store goes on.
        sqlite3* db = log_rows::open(path, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(log_rows::write(db, committed + 1), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_EQ(readWithSqlitesOwnLayer(path).last, committed + 1);
    }
}

}  // namespace
}  // namespace nimbrel::test
