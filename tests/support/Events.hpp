#pragma once
// Events as the tests see them: compared bit for bit, stored as the tracker's writer would,
// read back as a new launch would, and read out of what reached the loopback service.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/EventJournal.hpp"
#include "events/EventPayload.hpp"
#include "events/EventRecord.hpp"
#include "support/LoopbackService.hpp"

namespace nimbrel::test {

// Field-by-field equality, the timestamp bit for bit (a stored timestamp must come back as the
// very same double, not a neighbour of it).
inline bool sameEvent(const EventPayload& a, const EventPayload& b) {
    return a.linkId == b.linkId && a.eventName == b.eventName && a.eventData == b.eventData &&
           std::bit_cast<std::uint64_t>(a.timestamp) == std::bit_cast<std::uint64_t>(b.timestamp);
}

inline std::string describe(const EventPayload& e) {
    std::string s = "{" + e.eventName;
    s += e.linkId ? ", link " + std::to_string(*e.linkId) : ", no link";
    if (e.eventData) {
        s += ", data:";
        for (const auto& [k, v] : *e.eventData) {
            s += " " + k + "=" + v;
        }
    }
    char ts[40];
    std::snprintf(ts, sizeof ts, ", %.17g}", e.timestamp);
    return s + ts;
}

inline testing::AssertionResult sameEvents(const std::vector<EventPayload>& actual,
                                           const std::vector<EventPayload>& expected) {
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        same = sameEvent(actual[i], expected[i]);
    }
    if (same) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure();
    failure << "\n  actual:  ";
    for (const auto& e : actual) {
        failure << describe(e) << " ";
    }
    failure << "\n  expected:";
    for (const auto& e : expected) {
        failure << " " << describe(e);
    }
    return failure;
}

inline std::vector<std::string> namesOf(const std::vector<EventPayload>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) {
        names.push_back(e.eventName);
    }
    return names;
}

// Events of these names without data, one and a half seconds apart.
inline std::vector<EventPayload> named(std::initializer_list<const char*> names) {
    std::vector<EventPayload> events;
    double t = 725760000.25;
    for (const char* n : names) {
        events.push_back(EventPayload{std::nullopt, n, std::nullopt, t += 1.5});
    }
    return events;
}

// Three events that use every optional part of the record, with timestamps that a parser
// which is one unit in the last place off would change.
inline std::vector<EventPayload> threeEvents() {
    return {
        EventPayload{std::nullopt, "app.install", std::nullopt, 725760000.0},
        EventPayload{42, "purchase", StringMap{{"sku", "A-1"}, {"통화", "원"}}, 902429807.6890763},
        EventPayload{std::nullopt, "", StringMap{}, 1579303939.0129673},
    };
}

// Appends `events` to the store's journal, as the tracker's writer would; false when the
// write failed. (For a program that is no test; a test uses storeEvents.)
inline bool appendEvents(const std::shared_ptr<KeyValueStore>& store,
                         const std::vector<EventPayload>& events) {
    EventJournal journal(store);
    EventJournal::Pending pending = journal.open();
    EventJournal::Group group{pending.nextSeq, static_cast<std::uint32_t>(events.size()), {}};
    for (const auto& e : events) {
        group.records += EventRecord::encode(e);
    }
    EventJournal::Write write;
    write.groups.push_back(&group);
    write.head = pending.head;
    return journal.apply(write);
}

// Appends `events` to the store's journal, as the tracker's writer would.
inline void storeEvents(const std::shared_ptr<KeyValueStore>& store,
                        const std::vector<EventPayload>& events) {
    ASSERT_TRUE(appendEvents(store, events));
}

// What a launch over this store would find pending, oldest first.
inline std::vector<EventPayload> storedEvents(const std::shared_ptr<KeyValueStore>& store) {
    EventJournal journal(store);
    EventJournal::Pending pending = journal.open();
    std::vector<EventPayload> events;
    for (const auto& group : pending.groups) {
        std::string_view rest = group.records;
        for (std::uint32_t i = 0; i < group.count; ++i) {
            std::size_t size = EventRecord::validate(rest);
            if (group.firstSeq + i >= pending.head) {
                events.push_back(EventRecord::decode(rest.substr(0, size)));
            }
            rest.remove_prefix(size);
        }
    }
    return events;
}

// The names of the events that reached `service`, single ("/v1/events") and batched
// ("/v1/events/batch") alike, in the order they arrived; of the first `requests` event
// requests only when it is not negative (the ones a script answered 200 before it refused).
inline std::vector<std::string> deliveredEventNames(const LoopbackService& service,
                                                    long requests = -1) {
    std::vector<std::string> names;
    long seen = 0;
    for (const auto& r : service.requests()) {
        if (r.path != "/v1/events" && r.path != "/v1/events/batch") {
            continue;
        }
        if (requests >= 0 && seen++ >= requests) {
            break;
        }
        const boost::json::value body = boost::json::parse(r.body);
        if (r.path == "/v1/events") {
            names.emplace_back(body.at("event_name").as_string());
        } else {
            for (const auto& item : body.at("events").as_array()) {
                names.emplace_back(item.at("event_name").as_string());
            }
        }
    }
    return names;
}

}  // namespace nimbrel::test
