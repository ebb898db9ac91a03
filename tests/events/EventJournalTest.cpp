#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <boost/json.hpp>

#include "events/EventJournal.hpp"
#include "events/EventRecord.hpp"
#include "events/SideRecords.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "support/Events.hpp"
#include "support/JournalFixture.hpp"
#include "support/Oracles.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

// A journal over a real store file in a fresh folder, reopened as a new launch would.
class Journal : public JournalFixture {};

TEST_F(Journal, AppendsInOrderAndTheHeadRemovesExactlyWhatWasDelivered) {
    EventJournal journal(store());
    EventJournal::Pending fresh = journal.open();
    EXPECT_EQ(fresh.head, 0u);
    EXPECT_EQ(fresh.nextSeq, 0u);

    auto first = group(0, named({"a", "b", "c"}));
    auto second = group(3, named({"d", "e"}));
    EventJournal::Write append;
    append.groups = {&first, &second};
    ASSERT_TRUE(journal.apply(append));
    EXPECT_EQ(rows(), 2);

    // "a" and "b" delivered: the first group stays (it still holds "c"), nothing is rewritten.
    EventJournal::Write delivered;
    delivered.head = 2;
    delivered.moveHead = true;
    ASSERT_TRUE(journal.apply(delivered));
    EXPECT_EQ(rows(), 2);
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"c", "d", "e"}));

    // "c" delivered too: the first group is wholly behind the head and goes.
    EventJournal again(store());
    EventJournal::Pending pending = again.open();
    EXPECT_EQ(pending.head, 2u);
    EXPECT_EQ(pending.nextSeq, 5u);
    delivered.head = 3;
    ASSERT_TRUE(again.apply(delivered));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"d", "e"}));
}

TEST_F(Journal, EventsComeBackBitForBit) {
    storeEvents(store(), threeEvents());
    relaunch();
    EXPECT_TRUE(sameEvents(storedEvents(store()), threeEvents()));
}

TEST_F(Journal, AGroupWrittenWhollyBehindTheHeadIsNotStoredAtAll) {
    EventJournal journal(store());
    journal.open();
    auto delivered = group(0, named({"a", "b"}));
    auto partly = group(2, named({"c", "d"}));
    EventJournal::Write write;
    write.groups = {&delivered, &partly};
    write.head = 3;
    write.moveHead = true;
    ASSERT_TRUE(journal.apply(write));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"d"}));
}

TEST_F(Journal, TheFlagIsSetInTheSameTransactionAsTheEvents) {
    EventJournal journal(store());
    journal.open();
    auto install = group(0, named({"app.install"}));
    EventJournal::Write write;
    write.groups = {&install};
    write.setFlag = "com.nimbrel.sdk.has_launched";
    ASSERT_TRUE(journal.apply(write));
    EXPECT_TRUE(store()->boolean("com.nimbrel.sdk.has_launched"));
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"app.install"}));

    // A write that fails leaves neither.
    store()->remove("com.nimbrel.sdk.has_launched");
    EventJournal::Group broken{0, 1, "x"};  // the same first number again, and no record
    EventJournal::Write failing;
    failing.groups = {&install};
    failing.setFlag = "com.nimbrel.sdk.has_launched";
    store()->read([](sqlite::Connection& db) {
        // Make the insert fail: the table is read-only to a trigger that refuses writes.
        return db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON nimbrel_events "
            "BEGIN SELECT RAISE(ABORT, 'full'); END");
    });
    EXPECT_FALSE(journal.apply(failing));
    EXPECT_FALSE(store()->boolean("com.nimbrel.sdk.has_launched"));
    (void)broken;
}

TEST_F(Journal, RefusedEventsAreKeptAsideAndNeverPending) {
    EventJournal journal(store());
    journal.open();
    auto events = group(0, named({"poison", "fine"}));
    EventJournal::Write write;
    write.groups = {&events};
    ASSERT_TRUE(journal.apply(write));
    EventJournal::Write refuse;
    refuse.head = 1;
    refuse.moveHead = true;
    refuse.refused.push_back({EventRecord::encode(named({"poison"})[0]), 413});
    ASSERT_TRUE(journal.apply(refuse));
    EXPECT_EQ(namesOf(journal.refusedEvents()), (std::vector<std::string>{"poison"}));
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"fine"}));
}

TEST_F(Journal, ADamagedGroupIsMovedAsideAndTheOthersLoad) {
    storeEvents(store(), named({"a"}));
    ASSERT_TRUE(store()->read([](sqlite::Connection& db) {
        return db.exec(
            "INSERT INTO nimbrel_events (first_seq, count, records, checksum) "
            "VALUES (1, 2, x'0102030405', 0)");
    }));
    storeEvents(store(), named({"c"}));
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rows(), 2);
}

// The earlier layout kept the whole list as one JSON array under one key.
TEST_F(Journal, AListOfTheEarlierLayoutIsMovedOverOnce) {
    json::array list;
    for (const auto& e : threeEvents()) {
        list.push_back(encode(e));
    }
    setBlob(*store(), EventJournal::kLegacyListKey, json::serialize(list));
    EXPECT_TRUE(sameEvents(storedEvents(store()), threeEvents()));
    EXPECT_FALSE(store()->blob(EventJournal::kLegacyListKey)) << "the old key is gone";
    relaunch();
    EXPECT_TRUE(sameEvents(storedEvents(store()), threeEvents())) << "moved once, not twice";
}

struct UnreadableCase {
    const char* name;
    std::string blob;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const UnreadableCase& row, std::ostream* out) {
    *out << row.name;
}

class UnreadableLegacyList : public Journal, public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableLegacyList, ReadsAsEmptySilentlyAndStaysInPlace) {
    setBlob(*store(), EventJournal::kLegacyListKey, GetParam().blob);
    testing::internal::CaptureStdout();
    auto events = storedEvents(store());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(store()->blob(EventJournal::kLegacyListKey), GetParam().blob);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableLegacyList,
    testing::Values(UnreadableCase{"second element without timestamp",
                                   R"([{"eventName":"a","timestamp":1},{"eventName":"b"}])"},
                    UnreadableCase{"not JSON", "not json"},
                    UnreadableCase{"an object, not an array", R"({"eventName":"a","timestamp":1})"},
                    UnreadableCase{"trailing bytes", R"([{"eventName":"a","timestamp":1}] x)"},
                    UnreadableCase{"invalid UTF-8", "[{\"eventName\":\"\xff\",\"timestamp\":1}]"},
                    UnreadableCase{"nested too deep",
                                   std::string(100000, '[') + std::string(100000, ']')},
                    UnreadableCase{"empty", ""}),
    RowName{});

TEST(EventRecordForm, RoundTripsEveryFieldAndCarriesDataInBothWireForms) {
    for (const EventPayload& event : threeEvents()) {
        std::string record = EventRecord::encode(event);
        ASSERT_EQ(EventRecord::validate(record), record.size());
        EXPECT_TRUE(sameEvent(EventRecord::decode(record), event)) << describe(event);
        std::string single;
        EventRecord::appendDictionaryJson(single, record);
        std::string item;
        EventRecord::appendBatchItemJson(item, record);
        EXPECT_EQ(json::parse(single), json::value(toDictionary(event)));
        EXPECT_EQ(json::parse(item), json::value(toBatchItem(event)));
        EXPECT_EQ(json::parse(item).as_object().contains("event_data"),
                  event.eventData.has_value());
    }
}

// The bodies of deliveries are written as text straight from the records; they must read back
// as the very objects the record's JSON forms give.
TEST(EventRecordForm, WrittenJsonTextReadsBackAsTheObjects) {
    std::vector<EventPayload> events = threeEvents();
    events.push_back(EventPayload{-9, "q\"uote\\back\nline\x01\x1f\x7f",
                                  StringMap{{"\t", "\r"}, {"한글", "\u2028"}, {"", ""}}, 1.0});
    // Text that grows six-fold (each byte escaped as \u00XX), near the largest a record written
    // on the stack can be and beyond it, with the longest link ids.
    events.push_back(EventPayload{std::numeric_limits<std::int64_t>::min(),
                                  std::string(300, '\x01'), std::nullopt, 1.0});
    events.push_back(EventPayload{std::numeric_limits<std::int64_t>::max(), std::string(300, '"'),
                                  StringMap{{std::string(200, '\\'), std::string(5000, '\x1f')}},
                                  1.0});
    // Plain text is looked at eight bytes at a time: one byte to escape at each place of the
    // first words and of a short rest.
    for (const char special : {'"', '\\', '\n', '\x1f', '\x7f'}) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text = "abcdefghijklmnopqrs";
            text[at] = special;
            events.push_back(
                EventPayload{std::nullopt, text, StringMap{{text, text.substr(at)}}, 1.0});
        }
    }
    for (const EventPayload& event : events) {
        std::string record = EventRecord::encode(event);
        std::string single;
        EventRecord::appendDictionaryJson(single, record);
        const EventPayload decoded = EventRecord::decode(record);
        EXPECT_EQ(json::parse(single), json::value(toDictionary(decoded))) << single;
        std::string item;
        EventRecord::appendBatchItemJson(item, record);
        EXPECT_EQ(json::parse(item), json::value(toBatchItem(decoded))) << item;
    }
}

TEST(EventRecordForm, EveryTruncationAndABadSizeAreRejected) {
    std::string record = EventRecord::encode(threeEvents()[1]);
    for (std::size_t n = 0; n < record.size(); ++n) {
        EXPECT_EQ(EventRecord::validate(record.substr(0, n)), 0u) << "cut at " << n;
    }
    std::string grown = record;
    grown[0] = static_cast<char>(grown[0] + 1);  // claims one byte more than it has
    EXPECT_EQ(EventRecord::validate(grown + "x"), 0u);
    std::string badText = EventRecord::encode(EventPayload{std::nullopt, "ab", std::nullopt, 1});
    badText[badText.size() - 1] = '\xff';
    EXPECT_EQ(EventRecord::validate(badText), 0u) << "names are UTF-8";
}

// Consent withdrawn with no tracker: what is pending is forgotten without being read, later
// events are numbered after it (never onto its rows), and its rows go once dropped.
TEST_F(Journal, ForgettingEverythingMovesTheHeadPastItAndDroppingDeletesItsRows) {
    ASSERT_TRUE(appendEvents(store(), named({"a", "b"})));
    ASSERT_TRUE(appendEvents(store(), named({"c"})));
    json::array list;
    list.push_back(encode(named({"legacy"})[0]));
    setBlob(*store(), EventJournal::kLegacyListKey, json::serialize(list));

    ASSERT_TRUE(EventJournal(store()).forgetAll());
    EXPECT_FALSE(store()->blob(EventJournal::kLegacyListKey)) << "the earlier layout's list";
    EXPECT_TRUE(storedEvents(store()).empty());
    ASSERT_TRUE(appendEvents(store(), named({"d"})));
    EXPECT_EQ(namesOf(storedEvents(store())), std::vector<std::string>{"d"});
    // The earlier layout's list was brought over as a row of its own, behind the head too.
    EXPECT_EQ(rows(), 4);

    ASSERT_TRUE(EventJournal(store()).dropDelivered());
    EXPECT_EQ(rows(), 1);
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), std::vector<std::string>{"d"});
}

// A head kept beside the store (its tables could not take it: a full disk) is where the next
// launch starts, but only within what the tables hold: a stale or foreign one never skips an
// event. Five events "a".."e" are stored, "a" and "b" delivered as the tables have it.
struct KeptHeadCase {
    std::string name;
    std::uint64_t kept;
    bool damaged;       // one byte of the record changed
    bool freshJournal;  // the tables were replaced by empty ones since (consent, set aside)
    std::vector<std::string> pending;  // what the next launch finds
};

class KeptHead : public Journal, public testing::WithParamInterface<KeptHeadCase> {};

TEST_P(KeptHead, StartsTheNextLaunchOnlyWithinWhatTheTablesHold) {
    const KeptHeadCase& c = GetParam();
    {
        EventJournal journal(store());
        journal.open();
        auto events = group(0, named({"a", "b", "c", "d", "e"}));
        EventJournal::Write write;
        write.groups = {&events};
        write.head = 2;
        write.moveHead = true;
        ASSERT_TRUE(journal.apply(write));
        ASSERT_TRUE(journal.keepHead(c.kept));
    }
    if (c.damaged) {
        std::string record = side().read(EventJournal::kFirstStream);
        record[14] ^= 0x02;  // a bit of the number after the record's 14-byte mark
        ASSERT_TRUE(side().write(record, EventJournal::kFirstStream));
    }
    if (c.freshJournal) {
        store()->write([](KeyValueStore::Transaction& tx) {
            return tx.sql()->exec("DELETE FROM nimbrel_events; DELETE FROM nimbrel_events_head");
        });
    }
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), c.pending);

    // Once the tables hold a head as far, the record is gone: a later launch goes by them.
    EventJournal journal(store());
    EventJournal::Pending pending = journal.open();
    EventJournal::Write move;
    move.head = pending.head;
    move.moveHead = true;
    ASSERT_TRUE(journal.apply(move));
    EXPECT_EQ(side().read(EventJournal::kFirstStream), "");
    relaunch();
    EXPECT_EQ(namesOf(storedEvents(store())), c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptHead,
    testing::Values(KeptHeadCase{"within the rows", 4, false, false, {"e"}},
                    KeptHeadCase{"past the rows (events never stored)", 9, false, false, {}},
                    KeptHeadCase{"behind the tables' head", 1, false, false, {"c", "d", "e"}},
                    KeptHeadCase{"with a damaged record", 4, true, false, {"c", "d", "e"}},
                    KeptHeadCase{"over a fresh journal", 4, false, true, {}}),
    RowName());

// The store leaves a delivered row's freed pages as they were; when consent is withdrawn the
// user's events must not stay behind in them. Rows large enough to spill onto overflow pages
// (the pages that are not wiped otherwise), both ways of withdrawing: with no tracker (forget,
// then drop) and through the writer's discarding write.
// A delivered burst leaves only free pages: once no row is left the file gives them back, and
// keeps what else it holds (values, the head: numbering goes on). While rows wait, nothing is
// given back.
TEST_F(Journal, ADeliveredBurstGivesItsPagesBackOnceNoRowIsLeft) {
    setBlob(*store(), "kept-value", "still here");
    const std::string pad(500, 'p');
    std::vector<EventJournal::Group> groups;
    std::uint64_t next = 0;
    for (int g = 0; g < 120; ++g) {  // about 7 MB
        std::vector<EventPayload> events;
        for (int i = 0; i < 100; ++i) {
            events.push_back(EventPayload{std::nullopt, "e", StringMap{{"pad", pad}}, 1.0});
        }
        groups.push_back(group(next, events));
        next += events.size();
    }
    auto fileBytes = [&] {
        relaunch();  // the last close moves the log into the file
        return fs::file_size(dir.file("store.sqlite"));
    };
    {
        EventJournal journal(store());
        journal.open();
        EventJournal::Write append;
        for (const auto& g : groups) {
            append.groups.push_back(&g);
        }
        ASSERT_TRUE(journal.apply(append));
        EventJournal::Write delivered;
        delivered.moveHead = true;
        delivered.head = next - 100;  // the last group waits
        ASSERT_TRUE(journal.apply(delivered));
    }
    EXPECT_GT(fileBytes(), 6'000'000u) << "rows wait: nothing given back";
    {
        EventJournal journal(store());
        EXPECT_EQ(journal.open().head, next - 100);
        EventJournal::Write delivered;
        delivered.moveHead = true;
        delivered.head = next;
        ASSERT_TRUE(journal.apply(delivered));
        EXPECT_EQ(rows(), 0);
    }
    EXPECT_LT(fileBytes(), 1'000'000u);
    EXPECT_EQ(store()->blob("kept-value"), "still here");
    EventJournal::Pending pending = EventJournal(store()).open();
    EXPECT_EQ(pending.head, next);
    EXPECT_EQ(pending.nextSeq, next);
}

// A backlog far larger than the log of a store with little in it (1 MiB) waits in the log: its
// rows are written once, not copied into the file as well while they wait to be delivered.
TEST_F(Journal, ALargeBacklogsRowsWaitInTheLogAndNeverReachTheFile) {
    std::vector<EventPayload> events;
    for (int i = 0; i < 100; ++i) {
        events.push_back(
            EventPayload{std::nullopt, "e", StringMap{{"pad", std::string(10'000, 'p')}}, 1.0});
    }
    const EventJournal::Group step = group(0, events);  // about 1 MB
    constexpr int kSteps = 48;
    EventJournal journal(store());
    journal.open();
    std::uint64_t next = 0;
    for (int i = 0; i < kSteps; ++i) {
        EventJournal::Group g{next, step.count, step.records};
        EventJournal::Write write;
        write.groups.push_back(&g);
        ASSERT_TRUE(journal.apply(write));
        next += step.count;
    }
    EXPECT_LT(fs::file_size(dir.file("store.sqlite")), 1'000'000u)
        << "a checkpoint copied the waiting rows into the file";
    EventJournal::Write delivered;
    delivered.moveHead = true;
    delivered.head = next;
    ASSERT_TRUE(journal.apply(delivered));
    EXPECT_LT(fs::file_size(dir.file("store.sqlite")), 1'000'000u);
    // The pages given back, the log starts over at the next write, cut back to 4 MiB.
    store()->setString("after", "the burst");
    EXPECT_LE(fs::file_size(dir.file("store.sqlite-wal")), 4u * 1024 * 1024);
    relaunch();
    EXPECT_LT(fs::file_size(dir.file("store.sqlite")), 1'000'000u);
    EXPECT_EQ(EventJournal(store()).open().head, next);
}

TEST_F(Journal, WithdrawnEventsLeaveNoTraceInTheFile) {
    const std::string marker = "withdrawn-marker-7f3a";
    std::vector<EventPayload> events;
    for (int i = 0; i < 400; ++i) {
        events.push_back(EventPayload{std::nullopt, marker, StringMap{{"i", std::to_string(i)}},
                                      725760000.0 + i});
    }
    auto fileHolds = [&](const std::string& text) {
        std::string bytes;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(dir.file(std::string("store.sqlite") + suffix), std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes.find(text) != std::string::npos;
    };
    for (bool throughWriter : {false, true}) {
        SCOPED_TRACE(throughWriter ? "the writer's discarding write" : "no tracker");
        ASSERT_TRUE(appendEvents(store(), events));
        ASSERT_TRUE(appendEvents(store(), events));
        if (throughWriter) {
            EventJournal journal(store());
            EventJournal::Pending pending = journal.prepare();
            EventJournal::Write write;
            write.discardAll = true;
            write.head = pending.nextSeq;
            ASSERT_TRUE(journal.apply(write));
        } else {
            ASSERT_TRUE(EventJournal(store()).forgetAll());
            ASSERT_TRUE(EventJournal(store()).dropDelivered());
        }
        relaunch();  // the last close moves the log into the file
        EXPECT_FALSE(fileHolds(marker));
        EXPECT_TRUE(storedEvents(store()).empty());
    }
}

}  // namespace
}  // namespace nimbrel::test
