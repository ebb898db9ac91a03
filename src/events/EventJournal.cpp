#include "events/EventJournal.hpp"

#include <limits>
#include <utility>

#include <sqlite3.h>

#include "events/EventRecord.hpp"
#include "events/ExactJson.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS nimbrel_events ("
    " first_seq INTEGER PRIMARY KEY, count INTEGER NOT NULL, records BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nimbrel_events_head ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), head INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nimbrel_events_refused ("
    " id INTEGER PRIMARY KEY, status INTEGER NOT NULL, refused_at REAL NOT NULL,"
    " record BLOB NOT NULL)";

using sqlite::Statement;

std::int64_t toSql(std::uint64_t seq) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(seq, std::numeric_limits<std::int64_t>::max()));
}

// Splits a group's records; false when they are not exactly `count` well-formed records.
bool splitRecords(std::string_view records, std::uint32_t count,
                  std::vector<std::string_view>* out) {
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t size = EventRecord::validate(records.substr(pos));
        if (size == 0) {
            return false;
        }
        if (out) {
            out->push_back(records.substr(pos, size));
        }
        pos += size;
    }
    return pos == records.size();
}

// The records of `group` from `head` on: the delivered ones are not stored again.
std::string_view fromHead(const EventJournal::Group& group, std::uint64_t head,
                          std::uint64_t& firstSeq, std::uint32_t& count) {
    std::string_view records = group.records;
    firstSeq = group.firstSeq;
    count = group.count;
    while (firstSeq < head && count > 0) {
        records.remove_prefix(EventRecord::validate(records));
        ++firstSeq;
        --count;
    }
    return records;
}

bool readHead(sqlite3* db, std::uint64_t& head) {
    Statement select(db, "SELECT head FROM nimbrel_events_head WHERE id = 1");
    if (!select) {
        return false;
    }
    int rc = sqlite3_step(select.get());
    if (rc == SQLITE_ROW) {
        head = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, sqlite3_column_int64(select.get(), 0)));
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool writeHead(sqlite3* db, std::uint64_t head) {
    Statement upsert(db,
                     "INSERT INTO nimbrel_events_head (id, head) VALUES (1, ?1) "
                     "ON CONFLICT (id) DO UPDATE SET head = excluded.head");
    return upsert && upsert.bind(1, toSql(head)).run();
}

bool insertGroup(sqlite3* db, std::uint64_t firstSeq, std::uint32_t count,
                 std::string_view records) {
    Statement insert(db,
                     "INSERT OR REPLACE INTO nimbrel_events (first_seq, count, records) "
                     "VALUES (?1, ?2, ?3)");
    return insert &&
           insert.bind(1, toSql(firstSeq)).bind(2, std::int64_t{count}).bindBlob(3, records).run();
}

// The earlier layout's whole list, decoded; nothing when there is none or it is unreadable.
std::optional<std::vector<EventPayload>> legacyList(KeyValueStore::Transaction& tx) {
    std::optional<std::string> blob = tx.blob(EventJournal::kLegacyListKey);
    if (!blob) {
        return std::nullopt;
    }
    std::error_code error;
    std::optional<boost::json::value> parsed = ExactJson::parse(*blob, error);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    std::vector<EventPayload> events;
    for (const boost::json::value& item : parsed->get_array()) {
        std::optional<EventPayload> event = EventPayload::decode(item, error);
        if (!event) {
            return std::nullopt;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace

EventJournal::EventJournal(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

EventJournal::Pending EventJournal::prepare() {
    Pending pending;
    store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (!db) {
            return true;  // the in-memory fallback keeps nothing across launches anyway
        }
        if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            tx.reportFailure();
            return false;
        }
        // A list left by the earlier layout becomes the oldest group, and its key goes, in the
        // same transaction: moved once, never twice, never lost. An unreadable list stays
        // where it is, as it always did.
        std::optional<std::vector<EventPayload>> legacy = legacyList(tx);
        if (!legacy) {
            return true;
        }
        // Numbered after anything already in the journal (there is none when the store comes
        // from the earlier layout).
        std::uint64_t head = 0;
        std::uint64_t next = 0;
        Statement last(db, "SELECT max(first_seq + count) FROM nimbrel_events");
        if (last && sqlite3_step(last.get()) == SQLITE_ROW) {
            next = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0)));
        }
        if (!readHead(db, head)) {
            return false;
        }
        std::string records;
        for (const EventPayload& event : *legacy) {
            records += EventRecord::encode(event);
        }
        const auto count = static_cast<std::uint32_t>(legacy->size());
        if (count > 0 && !insertGroup(db, std::max(next, head), count, records)) {
            return false;
        }
        tx.remove(kLegacyListKey);
        return true;
    });

    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        readHead(db, pending.head);
        Statement last(db,
                       "SELECT first_seq + count FROM nimbrel_events "
                       "ORDER BY first_seq DESC LIMIT 1");
        std::int64_t end = 0;
        if (last && sqlite3_step(last.get()) == SQLITE_ROW) {
            end = std::max<std::int64_t>(0, sqlite3_column_int64(last.get(), 0));
        }
        pending.nextSeq = std::max(pending.head, static_cast<std::uint64_t>(end));
        return true;
    });
    return pending;
}

std::vector<EventJournal::Group> EventJournal::readGroups(std::uint64_t head) {
    std::vector<Group> groups;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        std::uint64_t end = 0;  // where the last group read ends
        Statement select(db,
                         "SELECT first_seq, count, records FROM nimbrel_events "
                         "WHERE first_seq + count > ?1 ORDER BY first_seq");
        if (!select) {
            return false;
        }
        select.bind(1, toSql(head));
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            std::int64_t first = sqlite3_column_int64(select.get(), 0);
            std::int64_t count = sqlite3_column_int64(select.get(), 1);
            if (first < 0 || count <= 0 || count > std::numeric_limits<std::uint32_t>::max() ||
                static_cast<std::uint64_t>(first) < end) {
                continue;  // not a group this journal wrote: overlapping or impossible numbers
            }
            Group group{static_cast<std::uint64_t>(first), static_cast<std::uint32_t>(count),
                        sqlite::columnBytes(select.get(), 2)};
            if (!splitRecords(group.records, group.count, nullptr)) {
                continue;  // damaged: skipped, and removed once the head passes it
            }
            end = group.firstSeq + group.count;
            groups.push_back(std::move(group));
        }
        return true;
    });
    return groups;
}

EventJournal::Pending EventJournal::open() {
    Pending pending = prepare();
    pending.groups = readGroups(pending.head);
    return pending;
}

bool EventJournal::apply(const Write& write) {
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (db) {
            if (write.discardAll) {
                Statement clear(db, "DELETE FROM nimbrel_events");
                if (!clear.run()) {
                    return false;
                }
            }
            for (const Group* group : write.groups) {
                std::uint64_t firstSeq = 0;
                std::uint32_t count = 0;
                std::string_view records = fromHead(*group, write.head, firstSeq, count);
                if (count > 0 && !insertGroup(db, firstSeq, count, records)) {
                    return false;
                }
            }
            for (const Refused& refused : write.refused) {
                Statement insert(db,
                                 "INSERT INTO nimbrel_events_refused (status, refused_at, record) "
                                 "VALUES (?1, ?2, ?3)");
                if (!insert) {
                    return false;
                }
                if (!insert.bind(1, std::int64_t{refused.status})
                         .bind(2, EventPayload::now())
                         .bindBlob(3, refused.record)
                         .run()) {
                    return false;
                }
            }
            if (write.moveHead || write.discardAll) {
                Statement drop(db,
                               "DELETE FROM nimbrel_events WHERE first_seq < ?1 "
                               "AND first_seq + count <= ?1");
                if (!writeHead(db, write.head) || !drop || !drop.bind(1, toSql(write.head)).run()) {
                    return false;
                }
            }
        }
        if (!write.setFlag.empty()) {
            tx.setBoolean(write.setFlag, true);
        }
        return true;
    });
}

std::vector<EventPayload> EventJournal::refusedEvents() {
    std::vector<EventPayload> events;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        Statement select(db, "SELECT record FROM nimbrel_events_refused ORDER BY id");
        while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
            std::string record = sqlite::columnBytes(select.get(), 0);
            if (EventRecord::validate(record) == record.size() && !record.empty()) {
                events.push_back(EventRecord::decode(record));
            }
        }
        return true;
    });
    return events;
}

bool EventJournal::forgetAll() {
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (db) {
            if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
                tx.reportFailure();
                return false;
            }
            std::uint64_t head = 0;
            if (!readHead(db, head)) {
                return false;
            }
            // The last row by its key: one step down the table's tree, whatever it holds.
            Statement last(db,
                           "SELECT first_seq + count FROM nimbrel_events "
                           "ORDER BY first_seq DESC LIMIT 1");
            if (!last) {
                return false;
            }
            if (sqlite3_step(last.get()) == SQLITE_ROW) {
                head = std::max(head, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                          0, sqlite3_column_int64(last.get(), 0))));
            }
            if (!writeHead(db, head)) {
                return false;
            }
        }
        tx.remove(kLegacyListKey);
        return true;
    });
}

bool EventJournal::dropDelivered() {
    return store_->write([&](KeyValueStore::Transaction& tx) {
        sqlite3* db = tx.db();
        if (!db) {
            return true;
        }
        std::uint64_t head = 0;
        if (!readHead(db, head)) {
            return false;
        }
        Statement drop(db,
                       "DELETE FROM nimbrel_events WHERE first_seq < ?1 "
                       "AND first_seq + count <= ?1");
        return drop && drop.bind(1, toSql(head)).run();
    });
}

std::vector<EventJournal::Span> EventJournal::readSpans(std::uint64_t head) {
    std::vector<Span> spans;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        // length() of a blob reads its size from the row's header, not its pages.
        Statement select(db,
                         "SELECT first_seq, count, length(records) FROM nimbrel_events "
                         "WHERE first_seq + count > ?1 ORDER BY first_seq");
        if (!select) {
            return false;
        }
        select.bind(1, toSql(head));
        std::uint64_t end = 0;
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            std::int64_t first = sqlite3_column_int64(select.get(), 0);
            std::int64_t count = sqlite3_column_int64(select.get(), 1);
            std::int64_t bytes = sqlite3_column_int64(select.get(), 2);
            if (first < 0 || count <= 0 || count > std::numeric_limits<std::uint32_t>::max() ||
                bytes < 0 || static_cast<std::uint64_t>(first) < end) {
                continue;  // not a group this journal wrote
            }
            spans.push_back({static_cast<std::uint64_t>(first), static_cast<std::uint32_t>(count),
                             static_cast<std::size_t>(bytes)});
            end = static_cast<std::uint64_t>(first + count);
        }
        return true;
    });
    return spans;
}

std::optional<std::vector<EventJournal::Group>> EventJournal::readGroupsBetween(std::uint64_t from,
                                                                                std::uint64_t to) {
    std::vector<Group> groups;
    bool read = false;
    store_->read([&](sqlite3* db) {
        if (!db) {
            return true;
        }
        Statement select(db,
                         "SELECT first_seq, count, records FROM nimbrel_events "
                         "WHERE first_seq >= ?1 AND first_seq < ?2 ORDER BY first_seq");
        if (!select) {
            return false;
        }
        select.bind(1, toSql(from)).bind(2, toSql(to));
        std::uint64_t end = 0;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            std::int64_t first = sqlite3_column_int64(select.get(), 0);
            std::int64_t count = sqlite3_column_int64(select.get(), 1);
            if (first < 0 || count <= 0 || count > std::numeric_limits<std::uint32_t>::max() ||
                static_cast<std::uint64_t>(first) < end) {
                continue;
            }
            Group group{static_cast<std::uint64_t>(first), static_cast<std::uint32_t>(count),
                        sqlite::columnBytes(select.get(), 2)};
            if (!splitRecords(group.records, group.count, nullptr)) {
                continue;  // damaged: its numbers are passed over
            }
            end = group.firstSeq + group.count;
            groups.push_back(std::move(group));
        }
        read = rc == SQLITE_DONE;  // else busy or failing: nothing is taken for missing
        return true;
    });
    if (!read) {
        return std::nullopt;
    }
    return groups;
}

bool EventJournal::keepsEvents() {
    bool kept = false;
    store_->read([&](sqlite3* db) {
        kept = db != nullptr;
        return true;
    });
    return kept;
}

}  // namespace nimbrel
