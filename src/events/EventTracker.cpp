#include "events/EventTracker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>

#include <boost/json/array.hpp>

#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace json = boost::json;

namespace nimbrel {
namespace {

// One string that is not UTF-8 would make every request and every stored list that carries
// the event unreadable, so it is repaired once, when the event is recorded.
std::optional<StringMap> validData(std::optional<StringMap> data) {
    if (!data) {
        return data;
    }
    bool allValid = std::all_of(data->begin(), data->end(), [](const auto& entry) {
        return text::isValidUtf8(entry.first) && text::isValidUtf8(entry.second);
    });
    if (allValid) {
        return data;
    }
    StringMap repaired;
    for (const auto& [key, value] : *data) {
        // Keys that only differed in their invalid bytes become one; the first one stays.
        repaired.emplace(text::toValidUtf8(key), text::toValidUtf8(value));
    }
    return repaired;
}

}  // namespace

std::shared_ptr<EventTracker> EventTracker::create(
    std::shared_ptr<NetworkClient> client, std::shared_ptr<Storage> storage, MainThread mainThread,
    std::shared_ptr<NotificationCenter> notifications) {
    return std::shared_ptr<EventTracker>(new EventTracker(
        std::move(client), std::move(storage), std::move(mainThread), std::move(notifications)));
}

EventTracker::EventTracker(std::shared_ptr<NetworkClient> client, std::shared_ptr<Storage> storage,
                           MainThread mainThread, std::shared_ptr<NotificationCenter> notifications)
    : client_(std::move(client)),
      storage_(std::move(storage)),
      mainThread_(std::move(mainThread)),
      notifications_(std::move(notifications)) {
    // The stored list stays in the store: it is replaced or removed only once a send has
    // ended, so a crash before then loses nothing.
    if (storage_) {
        queue_ = storage_->loadPendingEvents();
        // An unreadable list also counts: the next delivery removes it.
        storeHoldsEvents_ = storage_->store().blob(Storage::kPendingEventsKey).has_value();
    }
}

EventTracker::~EventTracker() {
    if (timer_) {
        timer_->invalidate();
    }
}

template <typename Step>
auto EventTracker::withLock(Step&& step) const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::forward<Step>(step)();
}

void EventTracker::track(std::string_view eventName, std::optional<std::int64_t> linkId,
                         std::optional<StringMap> data) {
    EventPayload event{linkId, text::toValidUtf8(eventName), validData(std::move(data)),
                       EventPayload::now()};
    const std::size_t length = withLock([&] {
        queue_.push_back(std::move(event));
        return queue_.size();
    });
    if (length >= maxQueueSize) {
        startFlushTask();
    }
}

Task<void> EventTracker::flushKeepingAlive(std::shared_ptr<EventTracker> self) {
    co_await self->flush();
}

Task<void> EventTracker::flushIfAlive(std::weak_ptr<EventTracker> weak) {
    if (auto self = weak.lock()) {
        co_await self->flush();
    }
}

void EventTracker::startFlushTask() {
    if (auto self = weak_from_this().lock()) {
        spawnDetached(flushKeepingAlive(std::move(self)));
    }
}

void EventTracker::storeUndeliveredLocked(bool removeWhenNone) {
    if (!storage_) {
        return;
    }
    if (removeWhenNone && !storeHoldsEvents_) {
        return;  // nothing stored that a delivery could have made stale
    }
    if (inFlight_.empty()) {
        if (queue_.empty() && removeWhenNone) {
            storage_->clearPendingEvents();
            storeHoldsEvents_ = false;
        } else {
            storage_->savePendingEvents(queue_);
            storeHoldsEvents_ = true;
        }
        return;
    }
    // Events in a send that has not ended are not delivered yet: if the process ends now they
    // must still be in the store.
    std::vector<EventPayload> undelivered;
    std::size_t count = queue_.size();
    for (const Batch& batch : inFlight_) {
        count += batch.size();
    }
    undelivered.reserve(count);
    for (const Batch& batch : inFlight_) {
        undelivered.insert(undelivered.end(), batch.begin(), batch.end());
    }
    undelivered.insert(undelivered.end(), queue_.begin(), queue_.end());
    storage_->savePendingEvents(undelivered);
    storeHoldsEvents_ = true;
}

Task<void> EventTracker::flush() {
    if (!client_) {
        co_return;
    }
    using Slot = std::list<Batch>::iterator;
    std::optional<Slot> slot = withLock([&]() -> std::optional<Slot> {
        if (queue_.empty()) {
            return std::nullopt;
        }
        Slot taken = inFlight_.emplace(inFlight_.end(), std::move(queue_));
        queue_.clear();
        return taken;
    });
    if (!slot) {
        co_return;
    }
    const Batch& batch = **slot;

    HttpResult result;
    try {
        std::string path;
        json::object body;
        if (batch.size() == 1) {
            path = "/v1/events";
            body = batch.front().toDictionary();
        } else {
            json::array items;
            items.reserve(batch.size());
            for (const EventPayload& event : batch) {
                items.push_back(event.toBatchItem());
            }
            path = "/v1/events/batch";
            body.emplace("events", std::move(items));
        }
        result = co_await client_->post(std::move(path), std::move(body));
    } catch (...) {
        // Nothing was delivered; the batch goes back like any failed send.
        result.error = std::make_error_code(std::errc::not_enough_memory);
    }

    if (result) {
        // Not a plain "remove the stored list": events recorded during the send may already
        // be stored (a background move), and another flush's failed batch may have been put
        // back meanwhile. Both must stay stored.
        withLock([&] {
            inFlight_.erase(*slot);
            storeUndeliveredLocked(true);
        });
        co_return;
    }
    withLock([&] {
        Batch back = std::move(**slot);
        inFlight_.erase(*slot);
        back.insert(back.end(), std::make_move_iterator(queue_.begin()),
                    std::make_move_iterator(queue_.end()));
        queue_ = std::move(back);
        storeUndeliveredLocked(false);
    });
    NimbrelLog::error("이벤트 전송 실패: " + result.error.message());
}

void EventTracker::startBatchTimer(double intervalSeconds) {
    std::weak_ptr<EventTracker> weak = weak_from_this();
    mainThread_.post([weak, intervalSeconds] {
        auto self = weak.lock();
        if (!self || !std::isfinite(intervalSeconds) || intervalSeconds <= 0) {
            return;
        }
        // Like the platform timer: no shorter than 0.1 ms; and no longer than the clock can
        // count (beyond about 30 years it would never tick in practice anyway).
        double seconds = std::clamp(intervalSeconds, 1e-4, 1e9);
        auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        // Replacing the timer destroys the earlier one, which stops it.
        self->timer_ = std::make_unique<RepeatingTimer>(self->mainThread_, interval, [weak] {
            if (!weak.expired()) {
                spawnDetached(flushIfAlive(weak));
            }
        });
    });
    if (notifications_ && !observing_.exchange(true)) {
        notifications_->addObserver(UIApplicationDidEnterBackgroundNotification, weak, [weak] {
            if (auto self = weak.lock()) {
                self->appDidEnterBackground();
            }
        });
    }
}

void EventTracker::appDidEnterBackground() {
    startFlushTask();
    // The save does not wait for the flush; whichever comes first, every undelivered event is
    // in the store afterwards.
    withLock([&] { storeUndeliveredLocked(false); });
}

void EventTracker::saveUndelivered() {
    withLock([&] { storeUndeliveredLocked(false); });
}

std::vector<EventPayload> EventTracker::queuedEvents() const {
    return withLock([&] { return queue_; });
}

}  // namespace nimbrel
