#pragma once

// What the journal's files (EventJournal.cpp: rows, heads, writes and read-backs;
// EventJournalLayouts.cpp: the tables and earlier layouts; EventJournalStreams.cpp: streams of
// several processes) share. Nothing outside them uses it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"

namespace nimbrel::journal_detail {

// Numbers go to SQLite as signed 64-bit integers; one that does not fit fails the write
// instead of being clamped onto another.
inline bool fitsSql(std::uint64_t seq) {
    return seq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}
inline std::int64_t toSql(std::uint64_t seq) {
    return static_cast<std::int64_t>(seq);
}

inline void putLittleEndian(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

// Numbers a journal could have written: a first number and a count of at least one whose end
// stays below the limit.
inline bool plausible(std::int64_t first, std::int64_t count) {
    return first >= 0 && count > 0 && count <= std::numeric_limits<std::uint32_t>::max() &&
           static_cast<std::uint64_t>(first) <=
               EventJournal::kSeqLimit - static_cast<std::uint64_t>(count);
}

// Rows (EventJournal.cpp).

// The name a damaged row's fault is kept under.
const char* faultName(EventJournal::RowFault fault);
// Splits a group's records; false when they are not exactly `count` well-formed records.
bool splitRecords(std::string_view records, std::uint32_t count);
// Whether the records are `count` records by their sizes alone, each at least a record's
// fixed part, without looking at their fields.
bool framedRecords(std::string_view records, std::uint32_t count);
// The records of `group` from `head` on: the delivered ones are not stored again.
std::string_view fromHead(const EventJournal::Group& group, std::uint64_t head,
                          std::uint64_t& firstSeq, std::uint32_t& count);
bool insertGroup(sqlite::Connection& db, std::uint32_t stream, std::uint64_t firstSeq,
                 std::uint32_t count, std::string_view records);
// The end of the stream's last row (0 when there is none); its numbers were checked before.
std::uint64_t rowsEnd(sqlite::Connection& db, std::uint32_t stream);
// Moves the rows that match `where` (an SQL condition on nimbrel_events) aside as `fault`; adds
// how many rows and events went to `rows` and `events`.
bool moveAsideWhere(sqlite::Connection& db, const std::string& where, const char* fault,
                    std::int64_t& rows, std::int64_t& events);
// The error line for rows set aside.
std::string damagedLine(std::int64_t rows, std::int64_t events);
// Moves the stream's rows with numbers no journal could have written aside, so that numbering
// goes on from what the remaining rows and the head account for.
bool setAsideImplausible(sqlite::Connection& db, std::uint32_t stream,
                         std::vector<std::string>& lines);
// The stream's head. One that fails its checksum is replaced by the stream's first stored
// number (with a line in `lines`, when given); a stream without a head row gets one.
bool streamHead(sqlite::Connection& db, std::uint32_t stream, std::uint64_t& head,
                std::vector<std::string>* lines);

// Heads kept beside the store (EventJournal.cpp); `all` is every slot, as SideRecords reads
// them. A stream past the slots keeps none.
std::optional<std::size_t> keptHeadSlot(std::uint32_t stream);
bool keptHeadPresent(std::string_view all, std::uint32_t stream);
std::optional<std::uint64_t> decodeKeptHead(std::string_view all, std::uint32_t stream);

// Tables and layouts (EventJournalLayouts.cpp).

// The tables in this version's layout: foreign or future ones renamed aside whole, earlier
// layouts brought over. False when the store could not be written.
bool prepareTables(KeyValueStore::Transaction& tx, sqlite::Connection& db,
                   std::vector<std::string>& lines);
// The earlier layout's whole list, decoded; nothing when there is none or it is unreadable.
std::optional<std::vector<EventPayload>> legacyList(KeyValueStore::Transaction& tx);

}  // namespace nimbrel::journal_detail
