// NotificationCenter: observers by name, held weakly, called on the posting thread.
#include "platform/NotificationCenter.hpp"

#include <algorithm>

namespace nimbrel {

void NotificationCenter::addObserver(std::string_view name, std::weak_ptr<void> owner,
                                     Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(Observer{std::string(name), std::move(owner), std::move(callback)});
}

void NotificationCenter::post(std::string_view name) {
    // Callbacks run outside the lock, each while its owner is held alive, so an observer may
    // add observers or drop its owner without deadlock or use after free.
    std::vector<std::pair<std::shared_ptr<void>, Callback>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(observers_, [](const Observer& o) { return o.owner.expired(); });
        for (const auto& o : observers_) {
            if (o.name == name) {
                if (auto alive = o.owner.lock()) {
                    targets.emplace_back(std::move(alive), o.callback);
                }
            }
        }
    }
    for (auto& [owner, callback] : targets) {
        try {
            callback();
        } catch (...) {
        }
    }
}

}  // namespace nimbrel
