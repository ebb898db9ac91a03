#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The name of the notification that the host's "moved to the background" call posts.
inline constexpr std::string_view UIApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";

// Delivers named notifications to observers on the posting thread. Observers are held weakly:
// one whose owner is gone is skipped and forgotten, so a destroyed object is never called.
class NotificationCenter {
  public:
    using Callback = std::function<void()>;

    void addObserver(std::string_view name, std::weak_ptr<void> owner, Callback callback);
    void post(std::string_view name);

  private:
    struct Observer {
        std::string name;
        std::weak_ptr<void> owner;
        Callback callback;
    };
    std::mutex mutex_;
    std::vector<Observer> observers_;
};

}  // namespace nimbrel
