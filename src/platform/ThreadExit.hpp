#pragma once

namespace nimbrel {

// Runs `ended(argument)` on the calling thread when it ends, after everything it ran and while
// its thread-local variables still exist. On POSIX that is a thread-local object's destructor;
// MinGW's thread-local destructors may run after those variables' storage is gone, so Windows
// uses a fiber-local slot's callback, which runs first.
void atThreadExit(void (*ended)(void* argument), void* argument);

}  // namespace nimbrel
