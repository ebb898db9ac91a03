#pragma once
// The journal's tests share this: a store over a real file in a fresh folder, reopened as a new
// launch would, what they read and change in it by hand, and groups of events.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "events/EventRecord.hpp"
#include "events/SideRecords.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

// The records of these events, back to back, as a group holds them.
inline std::string recordsOf(const std::vector<EventPayload>& events) {
    std::string records;
    for (const auto& e : events) {
        records += EventRecord::encode(e);
    }
    return records;
}

// A group of these events, the first numbered `firstSeq`.
inline EventJournal::Group group(std::uint64_t firstSeq, const std::vector<EventPayload>& events) {
    return {firstSeq, static_cast<std::uint32_t>(events.size()), recordsOf(events)};
}

// Runs SQL that returns no rows on the store's connection; fails the test when it does not run.
inline void exec(sqlite::Connection& db, const std::string& sql) {
    ASSERT_TRUE(db.exec(sql)) << sql << ": " << db.lastError();
}

// One integer the query gives; `fallback` when it gives none (no row, or NULL).
inline std::int64_t scalar(sqlite::Connection& db, const std::string& sql,
                           std::int64_t fallback = -1) {
    sqlite::Statement s(db, sql.c_str());
    if (s && sqlite3_step(s.get()) == SQLITE_ROW &&
        sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
        return sqlite3_column_int64(s.get(), 0);
    }
    return fallback;
}

class JournalFixture : public testing::Test {
  protected:
    // Opened on first use after each relaunch.
    std::shared_ptr<KeyValueStore> store() {
        if (!store_) {
            store_ = KeyValueStore::open(dir.file("store.sqlite"));
        }
        return store_;
    }
    void relaunch() {
        store_->close();
        store_.reset();
    }
    // The records the journals keep beside the store.
    SideRecords side() const { return SideRecords(dir.file("store.sqlite")); }

    // Runs `work` with the store's connection, under its lock.
    void withDb(const std::function<void(sqlite::Connection&)>& work) {
        store()->read([&](sqlite::Connection& db) {
            work(db);
            return true;
        });
    }
    std::int64_t query(const std::string& sql, std::int64_t fallback = -1) {
        std::int64_t v = fallback;
        withDb([&](sqlite::Connection& db) { v = scalar(db, sql, fallback); });
        return v;
    }
    // How many rows (groups) the journal's table holds, of every stream.
    std::int64_t rows() { return EventJournal(store()).storedRows(); }

    TempDir dir;
    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace nimbrel::test
