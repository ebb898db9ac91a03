// The exit hook: the stoppers registered by their owners, the process's exit handler that runs
// them and then stops the pool, and its renewal after a host callback's first call.
#include "platform/ExitHook.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ForkGuard.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel::ExitHook {
namespace {

struct Entry {
    std::weak_ptr<void> owner;
    Stopper stopper;
    std::uint32_t generation;  // the process it was added in (ForkGuard::generation())
};

// The generation that installed the handler, plus one; 0 while none did.
constexpr std::uint32_t kNotInstalled = 0;

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::atomic<std::uint32_t> installedIn{kNotInstalled};
    std::atomic<bool> exiting{false};
    std::atomic<bool> terminating{false};

    Registry() { ForkGuard::holdAcrossFork(mutex); }
    bool installedHere() const noexcept {
        return installedIn.load() == ForkGuard::generation() + 1;
    }
};

Registry& registry() {
    // Never destroyed: it is read by the exit handler itself.
    static auto* instance = new Registry();
    return *instance;
}

void runAtExit() {
    Registry& r = registry();
    if (r.exiting.exchange(true)) {
        return;  // registered more than once (afterHostCall): the first run did everything
    }
    if (r.terminating.load()) {
        return;  // the library's threads are gone already: nothing to stop, nothing to wait for
    }
    if (!r.installedHere()) {
        return;  // a forked child: its parent's threads, stores and handles are not its own
    }
    const std::uint32_t here = ForkGuard::generation();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<Entry> entries;
    {
        std::lock_guard lock(r.mutex);
        entries = r.entries;
    }
    // Newest first, as exit handlers go.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->generation != here) {
            continue;
        }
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
    std::lock_guard lock(r.mutex);
    if (r.installedHere()) {
        return;
    }
    // Once per process: a forked child that sets the library up anew installs its own.
    r.installedIn.store(ForkGuard::generation() + 1);
    keepLoaded();
    std::atexit(runAtExit);
}

void processTerminating() noexcept {
    registry().terminating.store(true);
}

void add(std::weak_ptr<void> owner, Stopper stopper) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [](const Entry& e) { return e.owner.expired(); });
    r.entries.push_back({std::move(owner), std::move(stopper), ForkGuard::generation()});
}

void afterHostCall(std::atomic<bool>& renewed) noexcept {
    if (renewed.load(std::memory_order_relaxed)) {
        return;
    }
    Registry& r = registry();
    // Before install() the host's objects go after the handler anyway.
    if (!r.installedHere() || renewed.exchange(true) || r.exiting.load()) {
        return;
    }
    std::atexit(runAtExit);
}

bool exiting() noexcept {
    return registry().exiting.load();
}

}  // namespace nimbrel::ExitHook
