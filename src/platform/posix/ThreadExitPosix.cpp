// A thread's hooks on POSIX: a thread-local object whose destructor runs them.
#include "platform/ThreadExit.hpp"

namespace nimbrel {
namespace {

struct ThreadHooks {
    thread_exit::Hooks hooks;
    ~ThreadHooks() { thread_exit::run(hooks); }
};

}  // namespace

void atThreadExit(void (*ended)(void*), void* argument) {
    static thread_local ThreadHooks thread;
    thread.hooks.emplace_back(ended, argument);
}

}  // namespace nimbrel
