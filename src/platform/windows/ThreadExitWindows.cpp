// A thread's hooks on Windows: a fiber-local slot, whose callback runs before MinGW's
// thread-local destructors.
#include "platform/ThreadExit.hpp"

#include <windows.h>

namespace nimbrel {
namespace {

void WINAPI threadEnded(void* hooks) {
    if (hooks) {
        thread_exit::run(*static_cast<thread_exit::Hooks*>(hooks));
        delete static_cast<thread_exit::Hooks*>(hooks);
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
    auto* hooks = static_cast<thread_exit::Hooks*>(::FlsGetValue(index));
    if (!hooks) {
        hooks = new thread_exit::Hooks;
        ::FlsSetValue(index, hooks);
    }
    hooks->emplace_back(ended, argument);
}

}  // namespace nimbrel
