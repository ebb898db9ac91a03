#include "platform/ExitHook.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Runtime.hpp"

namespace nimbrel::ExitHook {
namespace {

struct Entry {
    std::weak_ptr<void> owner;
    Stopper stopper;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::once_flag installed;
    std::atomic<bool> exiting{false};
};

Registry& registry() {
    // Never destroyed: it is read by the exit handler itself.
    static auto* instance = new Registry();
    return *instance;
}

void runAtExit() {
    Registry& r = registry();
    r.exiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<Entry> entries;
    {
        std::lock_guard lock(r.mutex);
        entries = r.entries;
    }
    // Newest first, as exit handlers go.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (auto owner = it->owner.lock()) {
            try {
                it->stopper(deadline);
            } catch (...) {
                // Nothing may escape an exit handler.
            }
        }
    }
    stopBackgroundPool(deadline);
}

}  // namespace

void install() {
    Registry& r = registry();
    std::call_once(r.installed, [] { std::atexit(runAtExit); });
}

void add(std::weak_ptr<void> owner, Stopper stopper) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [](const Entry& e) { return e.owner.expired(); });
    r.entries.push_back({std::move(owner), std::move(stopper)});
}

bool exiting() noexcept {
    return registry().exiting.load();
}

}  // namespace nimbrel::ExitHook
