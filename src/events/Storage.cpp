#include "events/Storage.hpp"

#include <cmath>
#include <utility>

#include <boost/json/serialize.hpp>

#include "events/ExactJson.hpp"

namespace json = boost::json;

namespace nimbrel {

Storage::Storage(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

std::vector<EventPayload> Storage::loadPendingEvents() const {
    std::optional<std::string> blob = store_->blob(kPendingEventsKey);
    if (!blob) {
        return {};
    }
    // Whatever is wrong with the blob, it reads as no events and stays where it is until the
    // tracker's next save or clear replaces it.
    std::error_code error;
    std::optional<json::value> parsed = ExactJson::parse(*blob, error);
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    const json::array& items = parsed->get_array();
    std::vector<EventPayload> events;
    events.reserve(items.size());
    for (const json::value& item : items) {
        std::optional<EventPayload> event = EventPayload::decode(item, error);
        if (!event) {
            return {};
        }
        events.push_back(std::move(*event));
    }
    return events;
}

void Storage::savePendingEvents(const std::vector<EventPayload>& events) const {
    json::array items;
    try {
        items.reserve(events.size());
        for (const EventPayload& event : events) {
            // JSON has no text for infinity or NaN; writing one would make the whole list
            // unreadable, so the earlier stored list stays instead.
            if (!std::isfinite(event.timestamp)) {
                return;
            }
            items.push_back(event.encode());
        }
        store_->setBlob(kPendingEventsKey, json::serialize(items));
    } catch (const std::bad_alloc&) {
        // Out of memory while encoding: the earlier stored list stays.
    }
}

void Storage::clearPendingEvents() const {
    store_->remove(kPendingEventsKey);
}

void Storage::saveFp(std::string_view fp) const {
    store_->setString(kPendingFpKey, fp);
}

std::optional<std::string> Storage::loadFp() const {
    return store_->takeString(kPendingFpKey);
}

bool Storage::hasLaunched() const {
    return store_->boolean(kHasLaunchedKey);
}

void Storage::setHasLaunched(bool value) const {
    store_->setBoolean(kHasLaunchedKey, value);
}

}  // namespace nimbrel
