// Stores a user's machine and its other programs can leave behind: damaged rows, numbers no
// journal could have written, tables of another shape or of a later layout, and the first
// layout as stores in the field have it. Each case makes its small store itself.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <sqlite3.h>

#include "events/EventDelivery.hpp"
#include "events/EventJournal.hpp"
#include "events/EventRecord.hpp"
#include "events/EventTracker.hpp"
#include "net/NetworkClient.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Sqlite.hpp"
#include "support/Events.hpp"
#include "support/JournalFixture.hpp"
#include "support/LineCapture.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

// Builds small SQLite event stores, corrupts or reshapes them with raw SQL, then opens them
// through the journal and checks which events survive, what is logged and what is set aside. The
// free helpers write rows and heads directly, so a test can pair any numbers with a fitting or an
// unfitting checksum. The fixture owns one store file per test, and its relaunch closes the store
// so that the next access opens the same file again. Two parameter tables drive the damaged and
// the foreign cases. A log capture has to start after the damage is done and before the journal
// reads it.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();

// Writes one row as the store holds it, with any numbers, bytes and checksum.
void putRow(sqlite::Connection& db, std::int64_t first, std::int64_t count,
            const std::string& records, std::optional<std::int64_t> checksum) {
    sqlite::Statement s(db,
                        "INSERT OR REPLACE INTO nimbrel_events "
                        "(first_seq, count, records, checksum) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(s) << db.lastError();
    sqlite3_bind_int64(s.get(), 1, first);
    sqlite3_bind_int64(s.get(), 2, count);
    sqlite3_bind_blob(s.get(), 3, records.data(), static_cast<int>(records.size()),
                      SQLITE_TRANSIENT);
    if (checksum) {
        sqlite3_bind_int64(s.get(), 4, *checksum);
    }
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE) << db.lastError();
}

// A row of these events, its checksum right for whatever numbers it is given.
void putSoundRow(sqlite::Connection& db, std::int64_t first,
                 const std::vector<EventPayload>& events) {
    std::string records = recordsOf(events);
    auto count = static_cast<std::uint32_t>(events.size());
    putRow(db, first, count, records,
           rowChecksum(static_cast<std::uint64_t>(first), count, records));
}

void putHead(sqlite::Connection& db, std::int64_t head, std::int64_t checksum) {
    exec(db, "INSERT OR REPLACE INTO nimbrel_events_head (id, head, checksum) VALUES (1, " +
                 std::to_string(head) + ", " + std::to_string(checksum) + ")");
}

// A journal over a real store file, damaged by hand between launches.
class JournalDamage : public JournalFixture {
  protected:
    // Three rows as the writer leaves them: [b] from 1 ("a" was delivered), [c d e] from 2, [f]
    // from 5; the head at 1.
    void storeThreeRows() {
        EventJournal journal(store());
        journal.open();
        // The numbers run on without gaps: 0 and 1 for a and b, 2 to 4 for c, d and e, 5 for f.
        // The next free number is thus 6, which later tests count on.
        EventJournal::Group first{0, 2, recordsOf(named({"a", "b"}))};
        EventJournal::Group second{2, 3, recordsOf(named({"c", "d", "e"}))};
        EventJournal::Group third{5, 1, recordsOf(named({"f"}))};
        EventJournal::Write write;
        // The write holds pointers to the groups, so the three locals have to live until apply
        // returns.
        write.groups = {&first, &second, &third};
        write.head = 1;
        write.moveHead = true;
        ASSERT_TRUE(journal.apply(write));
        relaunch();
    }
};

struct DamageCase {
    const char* name;
    std::function<void(sqlite::Connection&)> damage;
    std::vector<std::string> pending;  // what the next launch finds, in order
    std::string line;                  // the one error line it writes
    std::int64_t setAside;             // rows kept in the damaged table
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of DamageCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const DamageCase& row, std::ostream* out) {
    *out << row.name;
}

// Says that one damaged group of three events was moved aside, which fits the middle row [c d e].
// Cases whose row has a count of 2 spell out their own line.
const std::string kRowLine = "손상된 이벤트 묶음 1개(이벤트 3개)를 따로 옮겨 두었습니다";
const std::string kHeadLine = "이벤트 전송 위치가 손상되어 저장된 첫 이벤트부터 다시 보냅니다";

// The middle row's records, changed by `change`; its checksum stays as written.
std::function<void(sqlite::Connection&)> changeRecords(std::function<void(std::string&)> change) {
    return [change](sqlite::Connection& db) {
        std::string records;
        std::int64_t checksum = 0;
        {
            sqlite::Statement s(db,
                                "SELECT records, checksum FROM nimbrel_events WHERE first_seq = 2");
            ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
            records = sqlite::columnBytes(s.get(), 0);
            checksum = sqlite3_column_int64(s.get(), 1);
        }
        change(records);
        putRow(db, 2, 3, records, checksum);
    };
}

class DamagedJournal : public JournalDamage, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedJournal, IsKeptAsideWithOneLineAndTheRestLoadAndNumberingGoesOn) {
    storeThreeRows();
    withDb(GetParam().damage);
    relaunch();

    // Started after the damage, so it sees the launch that finds it. It stays active to the end of
    // the test, which makes the last check a total over all launches: the one line from the first
    // and none from the second.
    LineCapture capture;
    EXPECT_EQ(namesOf(storedEvents(store())), GetParam().pending);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Nimbrel] ERROR: " + GetParam().line}));
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), GetParam().setAside);

    // Numbering goes on after what remains, far from the integer's end: a new event is stored
    // as a row of its own and read back after the others, and nothing is said again.
    storeEvents(store(), named({"g"}));
    // The sound rows end at number 5, so a new row belongs just after them. Had numbering gone on
    // from a rejected row or head near kIntMax, the largest first_seq would be far above 100.
    EXPECT_LT(query("SELECT max(first_seq) FROM nimbrel_events"), 100);
    relaunch();
    std::vector<std::string> expected = GetParam().pending;
    expected.push_back("g");
    EXPECT_EQ(namesOf(storedEvents(store())), expected);
    EXPECT_EQ(capture.lines().size(), 1u) << joined(capture.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedJournal,
    testing::Values(
        DamageCase{"a flipped bit that leaves the record well formed",
                   changeRecords([](std::string& r) { r[r.find('d')] ^= 0x01; }),
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a cut blob",
                   changeRecords([](std::string& r) { r.resize(r.size() / 2); }),
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a count changed",
                   [](sqlite::Connection& db) {
                       exec(db, "UPDATE nimbrel_events SET count = 2 WHERE first_seq = 2");
                   },
                   {"b", "f"},
                   "손상된 이벤트 묶음 1개(이벤트 2개)를 따로 옮겨 두었습니다",
                   1},
        DamageCase{"a checksum that is no number",
                   [](sqlite::Connection& db) {
                       exec(db, "UPDATE nimbrel_events SET checksum = 'x' WHERE first_seq = 2");
                   },
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a well-formed row numbered near the integer's end",
                   [](sqlite::Connection& db) {
                       exec(db, "DELETE FROM nimbrel_events WHERE first_seq = 2");
                       putSoundRow(db, kIntMax - 2, named({"c", "d", "e"}));
                   },
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a row past the numbers' limit",
                   [](sqlite::Connection& db) {
                       exec(db, "DELETE FROM nimbrel_events WHERE first_seq = 2");
                       putSoundRow(db, static_cast<std::int64_t>(EventJournal::kSeqLimit) - 2,
                                   named({"c", "d", "e"}));
                   },
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a negative first number",
                   [](sqlite::Connection& db) {
                       exec(db, "UPDATE nimbrel_events SET first_seq = -7 WHERE first_seq = 2");
                   },
                   {"b", "f"},
                   kRowLine,
                   1},
        DamageCase{"a sound row overlapping the one before it",
                   [](sqlite::Connection& db) {
                       putSoundRow(db, 3, named({"x", "y"}));
                   },
                   {"b", "c", "d", "e", "f"},
                   "손상된 이벤트 묶음 1개(이벤트 2개)를 따로 옮겨 두었습니다",
                   1},
        DamageCase{"a head of the integer's end with a checksum that fits it",
                   [](sqlite::Connection& db) { putHead(db, kIntMax, headChecksum(kIntMax)); },
                   {"b", "c", "d", "e", "f"},
                   kHeadLine,
                   0},
        DamageCase{"a head with a flipped bit",
                   [](sqlite::Connection& db) {
                       exec(db, "UPDATE nimbrel_events_head SET head = head | 4");
                   },
                   {"b", "c", "d", "e", "f"},
                   kHeadLine,
                   0}),
    RowName{});

// What memory let go of is read back (readGroupsBetween): a row of an earlier launch is checked
// whole, so a record that is not one (a name that is not UTF-8, under a checksum made to fit)
// is kept aside; a row this journal wrote since it opened is read on its checksum and its
// records' sizes, and one whose sizes do not add up is kept aside too.
TEST_F(JournalDamage, ReadingBackChecksAnEarlierLaunchsRowsWholeAndItsOwnBySizes) {
    std::string notUtf8 = EventRecord::encode(EventPayload{std::nullopt, "ab", std::nullopt, 1});
    notUtf8.back() = '\xff';
    EventJournal(store()).open();
    withDb([&](sqlite::Connection& db) {
        putSoundRow(db, 0, named({"a", "b"}));
        putRow(db, 2, 1, notUtf8, rowChecksum(2, 1, notUtf8));
    });
    relaunch();
    EventJournal journal(store());
    ASSERT_EQ(journal.prepare().nextSeq, 3u);
    EventJournal::Group own{3, 2, recordsOf(named({"c", "d"}))};
    EventJournal::Write write;
    write.groups = {&own};
    ASSERT_TRUE(journal.apply(write));
    const std::string oneRecord = recordsOf(named({"e"}));
    withDb(
        [&](sqlite::Connection& db) { putRow(db, 5, 2, oneRecord, rowChecksum(5, 2, oneRecord)); });

    LineCapture capture;
    const auto groups = journal.readGroupsBetween(0, 10);
    ASSERT_TRUE(groups);
    std::vector<EventPayload> events;
    for (const auto& group : *groups) {
        for (std::size_t at = 0; at < group.records.size();) {
            const std::size_t size = EventRecord::validate(group.records.substr(at));
            ASSERT_GT(size, 0u);
            events.push_back(EventRecord::decode(std::string_view(group.records).substr(at, size)));
            at += size;
        }
    }
    EXPECT_EQ(namesOf(events), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Nimbrel] ERROR: 손상된 이벤트 묶음 2개(이벤트 3개)를 따로 옮겨 두었습니다"}));
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 2);
}

// The first layout: the same tables without checksums or a layout number, as stores in the
// field have them.
TEST_F(JournalDamage, TheFirstLayoutIsBroughtOverAndItsUndecodableRowKeptAside) {
    withDb([](sqlite::Connection& db) {
        exec(db,
             "CREATE TABLE nimbrel_events (first_seq INTEGER PRIMARY KEY, count INTEGER NOT NULL,"
             " records BLOB NOT NULL);"
             "CREATE TABLE nimbrel_events_head (id INTEGER PRIMARY KEY CHECK (id = 1),"
             " head INTEGER NOT NULL);"
             "CREATE TABLE nimbrel_events_refused (id INTEGER PRIMARY KEY,"
             " status INTEGER NOT NULL, refused_at REAL NOT NULL, record BLOB NOT NULL);"
             "INSERT INTO nimbrel_events_head VALUES (1, 1);"
             "INSERT INTO nimbrel_events VALUES (5, 2, x'0102030405')");
        sqlite::Statement insert(db, "INSERT INTO nimbrel_events VALUES (?1, ?2, ?3)");
        sqlite3_stmt* s = insert.get();
        for (auto [first, events] :
             {std::pair{0, named({"a", "b"})}, std::pair{2, named({"c", "d", "e"})},
              std::pair{7, named({"h"})}}) {
            std::string records = recordsOf(events);
            sqlite3_bind_int64(s, 1, first);
            sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(events.size()));
            sqlite3_bind_blob(s, 3, records.data(), static_cast<int>(records.size()),
                              SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_reset(s);
        }
    });
    relaunch();

    LineCapture capture;
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"b", "c", "d", "e", "h"}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Nimbrel] ERROR: 손상된 이벤트 묶음 1개(이벤트 2개)를 따로 옮겨 두었습니다"}));
    EXPECT_EQ(query("SELECT layout FROM nimbrel_journal"), EventJournal::kLayout);
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events WHERE checksum IS NULL"), 0);
    storeEvents(store(), named({"i"}));
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())),
              (std::vector<std::string>{"b", "c", "d", "e", "h", "i"}));
    EXPECT_EQ(capture.lines().size(), 1u) << joined(capture.lines());
}

// A store the journal must not take for its own. `kept` names the renamed tables, so if one is
// missing the query cannot be prepared, gives -1 and fails the comparison with 1.
struct ForeignCase {
    const char* name;
    std::string tables;  // what the store holds before the launch
    std::string line;    // the one error line
    std::string kept;    // a query on the renamed tables that gives 1 when they are intact
};

void PrintTo(const ForeignCase& row, std::ostream* out) {
    *out << row.name;
}

class ForeignJournal : public JournalDamage, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignJournal, IsRenamedAsideUntouchedAndAFreshJournalTakesItsPlace) {
    withDb([](sqlite::Connection& db) { exec(db, GetParam().tables); });
    relaunch();

    LineCapture capture;
    EXPECT_TRUE(storedEvents(store()).empty()) << "nothing of it is read as ours";
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Nimbrel] ERROR: " + GetParam().line}));
    storeEvents(store(), named({"a", "b"}));
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(query(GetParam().kept), 1) << "the foreign tables are kept as they were";
    EXPECT_EQ(capture.lines().size(), 1u) << joined(capture.lines());
}

// The second case carries the accepted number 2 over other columns, so the number alone does not
// make a store ours. The third has no layout table and is reported as layout 1. The fourth has the
// right event columns but a text layout, so its line gives no number; as the name aside1 is taken,
// the next free suffix, 2, is used for all its tables and the earlier one stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, ForeignJournal,
    testing::Values(
        ForeignCase{"a later layout",
                    "CREATE TABLE nimbrel_journal (id INTEGER PRIMARY KEY, layout INTEGER);"
                    "INSERT INTO nimbrel_journal VALUES (1, 3);"
                    "CREATE TABLE nimbrel_events (first_seq INTEGER PRIMARY KEY, count INTEGER,"
                    " records BLOB, checksum INTEGER, origin TEXT);"
                    "INSERT INTO nimbrel_events VALUES (0, 1, x'00', 7, 'later');"
                    "CREATE TABLE nimbrel_events_head (id INTEGER PRIMARY KEY, head INTEGER,"
                    " checksum INTEGER);"
                    "INSERT INTO nimbrel_events_head VALUES (1, 0, 9)",
                    "알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 (형식 3, "
                    "nimbrel_events_aside1)",
                    "SELECT count(*) = 1 AND (SELECT layout FROM nimbrel_journal_aside1) = 3 "
                    "AND (SELECT checksum FROM nimbrel_events_head_aside1) = 9 "
                    "FROM nimbrel_events_aside1 WHERE origin = 'later'"},
        ForeignCase{"the current layout's number over tables of another shape",
                    "CREATE TABLE nimbrel_journal (id INTEGER PRIMARY KEY, layout INTEGER);"
                    "INSERT INTO nimbrel_journal VALUES (1, 2);"
                    "CREATE TABLE nimbrel_events (seq INTEGER PRIMARY KEY, body TEXT);"
                    "INSERT INTO nimbrel_events VALUES (4, 'x')",
                    "알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 (형식 2, "
                    "nimbrel_events_aside1)",
                    "SELECT count(*) = 1 FROM nimbrel_events_aside1 WHERE body = 'x'"},
        ForeignCase{"another program's events table",
                    "CREATE TABLE nimbrel_events (id TEXT PRIMARY KEY, payload TEXT);"
                    "INSERT INTO nimbrel_events VALUES ('k', 'theirs')",
                    "알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 (형식 1, "
                    "nimbrel_events_aside1)",
                    "SELECT count(*) = 1 FROM nimbrel_events_aside1 WHERE payload = 'theirs'"},
        ForeignCase{"a layout number that is no number, beside an earlier set-aside",
                    "CREATE TABLE nimbrel_journal (id INTEGER PRIMARY KEY, layout);"
                    "INSERT INTO nimbrel_journal VALUES (1, 'next');"
                    "CREATE TABLE nimbrel_events_aside1 (x);"
                    "CREATE TABLE nimbrel_events (first_seq INTEGER PRIMARY KEY, count INTEGER,"
                    " records BLOB, checksum INTEGER)",
                    "알 수 없는 형식의 이벤트 저장소를 그대로 옮겨 두고 새로 만들었습니다 ("
                    "nimbrel_events_aside2)",
                    "SELECT (SELECT layout FROM nimbrel_journal_aside2) = 'next' AND "
                    "(SELECT count(*) FROM nimbrel_events_aside1) = 0"}),
    RowName{});

// A reader over the store while it cannot be written: damage found is reported once it can
// be moved, and the sound rows are delivered meanwhile.
TEST_F(JournalDamage, ADamagedRowFoundWhileTheStoreRefusesWritesIsMovedOnTheNextRead) {
    storeThreeRows();
    withDb([](sqlite::Connection& db) {
        exec(db,
             "UPDATE nimbrel_events SET checksum = checksum + 1 WHERE first_seq = 5;"
             "CREATE TRIGGER refuse BEFORE INSERT ON nimbrel_events_damaged "
             "BEGIN SELECT RAISE(ABORT, 'full'); END");
    });
    EventJournal journal(store());
    LineCapture capture;
    EventJournal::Pending pending = journal.open();
    ASSERT_EQ(pending.groups.size(), 2u);
    EXPECT_EQ(pending.nextSeq, 6u) << "numbers still count the row that could not be moved";
    EXPECT_TRUE(capture.lines().empty()) << joined(capture.lines());
    withDb([](sqlite::Connection& db) { exec(db, "DROP TRIGGER refuse"); });
    EXPECT_EQ(journal.readGroups(pending.head).size(), 2u);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Nimbrel] ERROR: 손상된 이벤트 묶음 1개(이벤트 1개)를 따로 옮겨 두었습니다"}));
}

// The whole way: a tracker over a store with a damaged row and a row at the integer's end
// delivers the sound events, and what it records next is numbered, stored and sent after them.
TEST_F(JournalDamage, ATrackerOverADamagedStoreDeliversTheRestAndGoesOn) {
    storeThreeRows();
    withDb([](sqlite::Connection& db) {
        exec(db, "UPDATE nimbrel_events SET checksum = checksum + 1 WHERE first_seq = 2");
        putSoundRow(db, kIntMax - 1, named({"z"}));
    });
    LoopbackService service;
    RunLoop loop;
    auto client = NetworkClient::create(service.url(), "key", quickRetries());
    LineCapture capture;
    auto tracker =
        EventTracker::create(std::make_shared<EventDelivery>(client), store(),
                             MainThread(loop.dispatcher()), std::make_shared<NotificationCenter>());
    tracker->track("g", std::nullopt, std::nullopt);
    ASSERT_EQ(tracker->flushAndWait(std::chrono::steady_clock::now() + std::chrono::seconds(20)),
              EventTracker::FlushOutcome::delivered);
    EXPECT_EQ(deliveredEventNames(service), (std::vector<std::string>{"b", "f", "g"}));
    EXPECT_EQ(capture.countStartingWith("[Nimbrel] ERROR: 손상된 이벤트 묶음 1개"), 2u)
        << joined(capture.lines());
    // The sending task lets go of the tracker just after the flush's wait ends; the last owner
    // stores the head as it goes.
    ASSERT_TRUE(waitUntil([&] { return tracker.use_count() == 1; }));
    tracker.reset();
    relaunch();
    EXPECT_TRUE(storedEvents(store()).empty());
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 2);
}

// Consent withdrawn: the rows kept aside held the user's events too, and go with the rest.
TEST_F(JournalDamage, ForgettingEverythingForgetsTheRowsKeptAsideToo) {
    storeThreeRows();
    withDb([](sqlite::Connection& db) {
        exec(db, "UPDATE nimbrel_events SET checksum = checksum + 1 WHERE first_seq = 2");
    });
    EventJournal journal(store());
    EventJournal::Pending pending = journal.open();
    ASSERT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 1);
    EventJournal::Write forget;
    forget.discardAll = true;
    forget.head = pending.nextSeq;
    ASSERT_TRUE(journal.apply(forget));
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 0);
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events"), 0);
}

}  // namespace
}  // namespace nimbrel::test
