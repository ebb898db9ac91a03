#include "platform/ThreadExit.hpp"

#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nimbrel {
namespace {

using Hooks = std::vector<std::pair<void (*)(void*), void*>>;

void runHooks(Hooks& hooks) noexcept {
    // A hook may register another (a last recording from a destructor): run until none is left.
    while (!hooks.empty()) {
        Hooks now = std::move(hooks);
        hooks.clear();
        for (auto& [ended, argument] : now) {
            ended(argument);
        }
    }
}

}  // namespace

#ifdef _WIN32

namespace {

void WINAPI threadEnded(void* hooks) {
    if (hooks) {
        runHooks(*static_cast<Hooks*>(hooks));
        delete static_cast<Hooks*>(hooks);
    }
}

DWORD slot() {
    static const DWORD index = ::FlsAlloc(&threadEnded);
    return index;
}

}  // namespace

void atThreadExit(void (*ended)(void*), void* argument) {
    const DWORD index = slot();
    if (index == FLS_OUT_OF_INDEXES) {
        return;  // no slot: the thread's hooks never run, and nothing they hold is freed
    }
    auto* hooks = static_cast<Hooks*>(::FlsGetValue(index));
    if (!hooks) {
        hooks = new Hooks;
        ::FlsSetValue(index, hooks);
    }
    hooks->emplace_back(ended, argument);
}

#else

namespace {

struct ThreadHooks {
    Hooks hooks;
    ~ThreadHooks() { runHooks(hooks); }
};

}  // namespace

void atThreadExit(void (*ended)(void*), void* argument) {
    static thread_local ThreadHooks thread;
    thread.hooks.emplace_back(ended, argument);
}

#endif

}  // namespace nimbrel
