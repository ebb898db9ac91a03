// EventPayload: the clock's time as a timestamp, and an event read back from the JSON form
// that the earlier layout stored, each member checked.
#include "events/EventPayload.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "platform/JsonNumbers.hpp"

namespace json = boost::json;

namespace nimbrel {
namespace {

// Numbering starts at 1 because a std::error_code whose value is 0 tests as no error.
enum class DecodeError {
    notAnObject = 1,
    badLinkId,
    badEventName,
    badEventData,
    badTimestamp,
};

class DecodeCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.stored-event"; }
    std::string message(int code) const override {
        switch (static_cast<DecodeError>(code)) {
            case DecodeError::notAnObject:
                return "stored event is not a JSON object";
            case DecodeError::badLinkId:
                return "stored event: \"linkId\" is not an integer in the 64-bit range";
            case DecodeError::badEventName:
                return "stored event: \"eventName\" is missing or not a string";
            case DecodeError::badEventData:
                return "stored event: \"eventData\" is not an object of strings";
            case DecodeError::badTimestamp:
                return "stored event: \"timestamp\" is missing or not a finite number";
        }
        // Reached only for a number that is no enumerator, such as 0 or 6, since message() accepts
        // any int.
        return "stored event: unknown error";
    }
};

std::error_code makeError(DecodeError e) {
    // Error codes compare equal only when their categories are the same object, so every code made
    // here shares this one instance.
    static const auto* category = new DecodeCategory;  // never destroyed: used until exit
    return {static_cast<int>(e), *category};
}

bool readLinkId(const json::value& v, std::int64_t& out) {
    // 42.0 or 4.2E1 is the integer 42 written by another encoder; 42.5 is not an id.
    auto id = json_numbers::exactInt64(v);
    if (id) {
        out = *id;
    }
    return id.has_value();
}

// A whole number parsed from JSON arrives as an integer kind, not as a double, so 60 and 60.5 take
// different cases. On false, `out` may already hold an infinity; the caller must drop it.
bool readTimestamp(const json::value& v, double& out) {
    switch (v.kind()) {
        case json::kind::int64:
            out = static_cast<double>(v.get_int64());
            return true;
        case json::kind::uint64:
            out = static_cast<double>(v.get_uint64());
            return true;
        case json::kind::double_:
            out = v.get_double();
            // A text beyond double's range reads as infinity, which no later save could write.
            return std::isfinite(out);
        default:
            return false;
    }
}

// Indexed by the value of a CodingKeys enumerator, so the order here must match the enum's.
constexpr std::array<const char*, 4> kCodingKeyNames{"linkId", "eventName", "eventData",
                                                     "timestamp"};

}  // namespace

double EventPayload::now() {
    return timestampOf(std::chrono::system_clock::now());
}

double EventPayload::timestampOf(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The floating-point duration keeps the fraction of a second. A clock at 978307260.5 s after
    // 1970 gives 60.5; a time before 2001 comes out negative.
    return duration<double>(time.time_since_epoch()).count() - kReferenceDateOffset;
}

// Members are checked in field order and the first bad one decides `error`. "linkId" and
// "eventData" may be absent or null and then stay empty; "eventName" and "timestamp" are required.
// Other keys are ignored, and a failure returns no partly filled event.
std::optional<EventPayload> EventPayload::decode(const json::value& stored,
                                                 std::error_code& error) {
    error.clear();
    const json::object* object = stored.if_object();
    if (!object) {
        error = makeError(DecodeError::notAnObject);
        return std::nullopt;
    }
    EventPayload event;

    if (const json::value* v = object->if_contains(codingKeyName(CodingKeys::linkId));
        v && !v->is_null()) {
        std::int64_t id = 0;
        if (!readLinkId(*v, id)) {
            error = makeError(DecodeError::badLinkId);
            return std::nullopt;
        }
        event.linkId = id;
    }

    const json::value* name = object->if_contains(codingKeyName(CodingKeys::eventName));
    // An empty string passes: only the kind is checked.
    if (!name || !name->is_string()) {
        error = makeError(DecodeError::badEventName);
        return std::nullopt;
    }
    // Copied by length, so a NUL character inside the name does not cut it short.
    event.eventName.assign(name->get_string().data(), name->get_string().size());

    if (const json::value* v = object->if_contains(codingKeyName(CodingKeys::eventData));
        v && !v->is_null()) {
        const json::object* data = v->if_object();
        if (!data) {
            error = makeError(DecodeError::badEventData);
            return std::nullopt;
        }
        // One value that is not a string rejects the whole event. An empty object yields an empty
        // map, which stays distinct from no map at all.
        StringMap map;
        for (const auto& member : *data) {
            if (!member.value().is_string()) {
                error = makeError(DecodeError::badEventData);
                return std::nullopt;
            }
            const json::string& s = member.value().get_string();
            map.insert_or_assign(std::string(member.key()), std::string(s.data(), s.size()));
        }
        event.eventData = std::move(map);
    }

    const json::value* ts = object->if_contains(codingKeyName(CodingKeys::timestamp));
    // A null timestamp fails here too, through the default case of readTimestamp, unlike a null in
    // the optional members.
    if (!ts || !readTimestamp(*ts, event.timestamp)) {
        error = makeError(DecodeError::badTimestamp);
        return std::nullopt;
    }
    return event;
}

const char* codingKeyName(EventPayload::CodingKeys key) noexcept {
    auto index = static_cast<std::size_t>(key);
    // The cast to an unsigned type turns a negative value into a huge one, so this single
    // comparison covers both ends: 3 gives "timestamp", while 4 or -1 gives an empty string
    // instead of a read outside the array.
    return index < kCodingKeyNames.size() ? kCodingKeyNames[index] : "";
}

}  // namespace nimbrel
