// Journals of many processes over one store: the stream locks, which stream a journal takes,
// the takeover of the streams whose holders ended, the first-launch decision, and the second
// layout's store brought over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventRecord.hpp"
#include "events/SideRecords.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "platform/StreamLocks.hpp"
#include "support/Events.hpp"
#include "support/JournalFixture.hpp"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

// The events a group list holds from `head` on.
std::vector<std::string> pendingNames(const std::vector<EventJournal::Group>& groups,
                                      std::uint64_t head) {
    std::vector<std::string> names;
    for (const auto& g : groups) {
        std::string_view rest = g.records;
        for (std::uint32_t i = 0; i < g.count; ++i) {
            const std::size_t size = EventRecord::validate(rest);
            if (g.firstSeq + i >= head) {
                names.push_back(EventRecord::decode(rest.substr(0, size)).eventName);
            }
            rest.remove_prefix(size);
        }
    }
    return names;
}

// One process's journal: opened as the tracker opens it (numbers, then the takeover off the
// caller's thread, then the groups).
struct Process {
    explicit Process(std::shared_ptr<KeyValueStore> store)
        : journal(std::make_unique<EventJournal>(std::move(store), true)) {
        pending = journal->prepare();
        journal->adoptStreams();
        pending.groups = journal->readGroups(pending.head);
    }
    std::vector<std::string> names() const { return pendingNames(pending.groups, pending.head); }
    // Appends `events` after what it has, and moves its head to `head`.
    void record(const std::vector<EventPayload>& events, std::uint64_t head) {
        auto g = group(pending.nextSeq, events);
        EventJournal::Write write;
        write.groups.push_back(&g);
        write.head = head;
        write.moveHead = true;
        ASSERT_TRUE(journal->apply(write));
        pending.nextSeq += events.size();
        pending.head = head;
    }
    void end() { journal.reset(); }  // its locks go, as at the process's end

    std::unique_ptr<EventJournal> journal;
    EventJournal::Pending pending;
};

class JournalStreams : public JournalFixture {};

TEST_F(JournalStreams, AStreamLockIsHeldByOneOpeningAtATimeAndGoesWithIt) {
    const std::string path = dir.file("locks");
    auto first = StreamLocks::open(path);
    auto second = StreamLocks::open(path);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->tryLock(1));
    EXPECT_TRUE(first->tryLock(1)) << "held already";
    EXPECT_FALSE(second->tryLock(1)) << "another opening in the same process is kept out";
    EXPECT_TRUE(second->tryLock(2)) << "other streams are free";
    first->unlock(1);
    EXPECT_TRUE(second->tryLock(1));
    second.reset();  // closed: every lock it held goes
    EXPECT_TRUE(first->tryLock(1));
    EXPECT_TRUE(first->tryLock(2));
    EXPECT_FALSE(StreamLocks::open(dir.file("no-such-folder/locks")));
}

// Two processes already wrote: X on the first stream ("x", nothing delivered), A on the second
// ("a" delivered, "b" and "c" pending, one row each so that a row straddles nothing). Then some
// end, and another process opens the store.
struct TakeoverCase {
    const char* name;
    bool xEnds;
    bool aEnds;
    std::uint32_t newStream;
    std::vector<std::string> newFinds;
};

void PrintTo(const TakeoverCase& row, std::ostream* out) {
    *out << row.name;
}

class Takeover : public JournalStreams, public testing::WithParamInterface<TakeoverCase> {};

TEST_P(Takeover, EndedStreamsAreContinuedOrMovedAndLiveOnesAreLeftAlone) {
    const TakeoverCase& c = GetParam();
    auto x = std::make_unique<Process>(store());
    auto a = std::make_unique<Process>(store());
    ASSERT_EQ(x->journal->stream(), 1u);
    ASSERT_EQ(a->journal->stream(), 2u);
    x->record(named({"x"}), 0);
    a->record(named({"a", "b"}), 1);
    a->record(named({"c"}), 1);
    if (c.xEnds) {
        x->end();
    }
    if (c.aEnds) {
        a->end();
    }

    Process next(store());
    EXPECT_EQ(next.journal->stream(), c.newStream);
    EXPECT_EQ(next.names(), c.newFinds);
    if (!c.aEnds) {
        EXPECT_EQ(pendingNames(a->journal->readGroups(a->pending.head), a->pending.head),
                  (std::vector<std::string>{"b", "c"}))
            << "a live stream is never touched";
    }
    if (!c.xEnds) {
        EXPECT_EQ(pendingNames(x->journal->readGroups(0), 0), std::vector<std::string>{"x"});
    }
    // What was moved is stored under its new numbers with checksums that hold: a relaunch of
    // that stream reads it back whole, and nothing is left in the stream it came from.
    next.end();
    x.reset();
    a.reset();
    Process later(store());
    EXPECT_EQ(later.journal->stream(), 1u);
    EXPECT_EQ(later.names(), (std::vector<std::string>{"x", "b", "c"}))
        << "the first stream continued, the second moved after it";
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 0);
    EXPECT_EQ(query("SELECT count(DISTINCT stream) FROM nimbrel_events"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Takeover,
    testing::Values(TakeoverCase{"both live: a new stream", false, false, 3, {}},
                    TakeoverCase{"the second ended: continued whole", false, true, 2, {"b", "c"}},
                    TakeoverCase{"the first ended: continued whole", true, false, 1, {"x"}},
                    TakeoverCase{"both ended: the first continued, the second moved after it",
                                 true,
                                 true,
                                 1,
                                 {"x", "b", "c"}}),
    RowName{});

TEST_F(JournalStreams, ADamagedRowOfAnEndedStreamIsSetAsideWhenItIsTakenOver) {
    LineCapture lines;
    {
        Process x(store());
        Process a(store());
        a.record(named({"a", "b"}), 0);
        a.record(named({"c"}), 0);
        x.end();
        a.end();
    }
    store()->read([](sqlite::Connection& db) {
        return db.exec(
            "UPDATE nimbrel_events SET checksum = checksum + 1 "
            "WHERE stream = 2 AND first_seq = 0");
    });
    Process next(store());
    EXPECT_EQ(next.names(), std::vector<std::string>{"c"});
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 1);
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events WHERE stream = 2"), 0);
    EXPECT_EQ(lines.countStartingWith("[Nimbrel] ERROR: 손상된 이벤트 묶음 1개(이벤트 2개)"), 1u)
        << joined(lines.lines());
}

// Heads kept beside the store (a full disk took no head move) are each stream's own: the
// stream continued and the stream moved both start after what their processes delivered, and
// neither slot speaks for the other. Once taken, the slots are cleared.
TEST_F(JournalStreams, HeadsKeptBesideTheStoreCountForTheirOwnStreamOnly) {
    {
        Process x(store());
        Process a(store());
        x.record(named({"x1", "x2", "x3"}), 0);
        a.record(named({"a1", "a2", "a3"}), 0);
        ASSERT_TRUE(x.journal->keepHead(2));
        ASSERT_TRUE(a.journal->keepHead(1));
        x.end();
        a.end();
    }
    ASSERT_NE(side().read(1), "");
    ASSERT_NE(side().read(2), "");
    {
        Process next(store());
        EXPECT_EQ(next.journal->stream(), 1u);
        EXPECT_EQ(next.names(), (std::vector<std::string>{"x3", "a2", "a3"}));
        EXPECT_EQ(side().read(2), "") << "moved with its rows";
        // The continued stream's record stays until its tables hold a head that far.
        EventJournal::Write move;
        move.head = next.pending.head;
        move.moveHead = true;
        ASSERT_TRUE(next.journal->apply(move));
        EXPECT_EQ(side().read(1), "");
    }
    Process later(store());
    EXPECT_EQ(later.names(), (std::vector<std::string>{"x3", "a2", "a3"}));
}

// Of many journals opening one store, exactly one decides the first launch and stores its
// event, and the mark of its deferred match, in that same transaction; with consent withdrawn
// the flag is set and nothing stored. While the first one lives no other takes the mark; once
// they all ended, the next one does and asks again.
struct FirstLaunchCase {
    const char* name;
    bool withdrawn;
    EventJournal::FirstLaunch::Outcome first;
    std::vector<std::string> stored;
};

void PrintTo(const FirstLaunchCase& row, std::ostream* out) {
    *out << row.name;
}

class FirstLaunchDecision : public JournalStreams,
                            public testing::WithParamInterface<FirstLaunchCase> {};

TEST_P(FirstLaunchDecision, OneJournalDecidesItAndStoresItsEventInTheSameTransaction) {
    using Outcome = EventJournal::FirstLaunch::Outcome;
    if (GetParam().withdrawn) {
        store()->setBoolean("withdrawn", true);
    }
    auto decision = [] {
        EventJournal::FirstLaunch asked;
        asked.flagKey = "launched";
        asked.withdrawnKey = "withdrawn";
        asked.matchKey = "match";
        asked.record = EventRecord::encode(EventPayload{std::nullopt, "install", {}, 1.0});
        return asked;
    };
    std::vector<std::unique_ptr<EventJournal>> journals;
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 3; ++i) {
        EventJournal::FirstLaunch decided = decision();
        journals.push_back(std::make_unique<EventJournal>(store(), true));
        journals.back()->prepare(&decided);
        outcomes.push_back(decided.outcome);
        EXPECT_EQ(decided.stored, decided.outcome == Outcome::first);
        EXPECT_FALSE(decided.asksAgain) << "journal " << i;
        EXPECT_EQ(decided.matchMark.empty(), decided.outcome != Outcome::first) << "journal " << i;
    }
    EXPECT_EQ(outcomes, (std::vector<Outcome>{GetParam().first, Outcome::later, Outcome::later}));
    EXPECT_TRUE(store()->boolean("launched"));
    const bool asked = GetParam().first == Outcome::first;
    EXPECT_EQ(store()->string("match"),
              asked ? std::optional(std::to_string(journals[0]->stream())) : std::nullopt);
    journals.clear();

    EventJournal::FirstLaunch next = decision();
    EventJournal journal(store(), true);
    const EventJournal::Pending pending = journal.prepare(&next);
    EXPECT_EQ(next.outcome, Outcome::later);
    EXPECT_EQ(next.asksAgain, asked) << "the one that asked has ended";
    if (asked) {
        EXPECT_EQ(store()->string("match"), std::to_string(journal.stream()));
    }
    journal.adoptStreams();
    EXPECT_EQ(pendingNames(journal.readGroups(pending.head), pending.head), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstLaunchDecision,
    testing::Values(FirstLaunchCase{"with consent",
                                    false,
                                    EventJournal::FirstLaunch::Outcome::first,
                                    {"install"}},
                    FirstLaunchCase{"consent withdrawn",
                                    true,
                                    EventJournal::FirstLaunch::Outcome::firstWithoutConsent,
                                    {}}),
    RowName{});

// A store of the second layout (one stream, one head, no stream column) is read as it was and
// brought over in place: the same numbers, head and checksums, in the first stream.
TEST_F(JournalStreams, TheSecondLayoutIsBroughtOverLosingNothing) {
    const auto events = named({"a", "b", "c"});
    const auto first = group(0, {events[0], events[1]});
    const auto second = group(2, {events[2]});
    store()->read([&](sqlite::Connection& db) {
        std::string sql =
            "CREATE TABLE nimbrel_events (first_seq INTEGER PRIMARY KEY, count INTEGER NOT NULL,"
            " records BLOB NOT NULL, checksum INTEGER NOT NULL);"
            "CREATE TABLE nimbrel_events_head (id INTEGER PRIMARY KEY CHECK (id = 1),"
            " head INTEGER NOT NULL, checksum INTEGER NOT NULL);"
            "CREATE TABLE nimbrel_events_refused (id INTEGER PRIMARY KEY, status INTEGER NOT NULL,"
            " refused_at REAL NOT NULL, record BLOB NOT NULL);"
            "CREATE TABLE nimbrel_events_damaged (id INTEGER PRIMARY KEY, moved_at REAL NOT NULL,"
            " fault TEXT NOT NULL, first_seq, count, records, checksum);"
            "CREATE TABLE nimbrel_journal (id INTEGER PRIMARY KEY CHECK (id = 1),"
            " layout INTEGER NOT NULL);"
            "INSERT INTO nimbrel_journal VALUES (1, 2);"
            "INSERT INTO nimbrel_events_head VALUES (1, 1, " +
            std::to_string(headChecksum(1)) + ");";
        EXPECT_TRUE(db.exec(sql)) << db.lastError();
        for (const auto* g : {&first, &second}) {
            sqlite::Statement insert(db, "INSERT INTO nimbrel_events VALUES (?1, ?2, ?3, ?4)");
            sqlite3_stmt* s = insert.get();
            sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(g->firstSeq));
            sqlite3_bind_int64(s, 2, g->count);
            sqlite3_bind_blob(s, 3, g->records.data(), static_cast<int>(g->records.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, rowChecksum(g->firstSeq, g->count, g->records));
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        }
        return true;
    });

    Process process(store());
    EXPECT_EQ(process.journal->stream(), EventJournal::kFirstStream);
    EXPECT_EQ(process.pending.head, 1u);
    EXPECT_EQ(process.pending.nextSeq, 3u);
    EXPECT_EQ(process.names(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(query("SELECT layout FROM nimbrel_journal"), EventJournal::kLayout);
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events WHERE stream = 1"), 2);
    EXPECT_EQ(query("SELECT count(*) FROM nimbrel_events_damaged"), 0);
}

}  // namespace
}  // namespace nimbrel::test
