#pragma once

#include <utility>
#include <vector>

namespace nimbrel {

// Runs `ended(argument)` on the calling thread when it ends, after everything it ran and while
// its thread-local variables still exist. On POSIX that is a thread-local object's destructor;
// MinGW's thread-local destructors may run after those variables' storage is gone, so Windows
// uses a fiber-local slot's callback, which runs first. Every port implements it
// (<port>/ThreadExit<Port>.cpp), keeping each thread's hooks and running them with
// thread_exit::run.
void atThreadExit(void (*ended)(void* argument), void* argument);

namespace thread_exit {

// One thread's hooks, in the order they were added.
using Hooks = std::vector<std::pair<void (*)(void*), void*>>;

// Runs them, and those they add (a last recording from a destructor), until none is left.
void run(Hooks& hooks) noexcept;

}  // namespace thread_exit
}  // namespace nimbrel
