#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace nimbrel::ExitHook {

// How long the exit hook may take in all: storing what is left, then stopping the threads.
inline constexpr std::chrono::milliseconds kDeadline{1500};

using Stopper = std::function<void(std::chrono::steady_clock::time_point deadline)>;

// Installs the process's exit handler, once. Call it on the configuring thread right after
// libcurl's global init: handlers run in reverse order of registration, so ours then runs
// before the exit handlers of libcurl and of the TLS library under it. It runs every stopper
// whose owner is still alive, then stops the background pool, so that no thread of the library
// touches libcurl, TLS or SQLite once those libraries tear down.
void install();

// Registers `stopper` for as long as `owner` lives, in this process only: a forked child's exit
// runs none of its parent's stoppers (their threads are not in the child).
void add(std::weak_ptr<void> owner, Stopper stopper);

// Call right after a call into a host callback (the log handler, the dispatcher), with a flag of
// that callback's own. What the host built in its first call (a function-local static logger
// or queue) is destroyed at exit before every handler registered earlier: so the first call
// after install() registers the exit handler again, and it runs before that object goes. It
// still runs once. Cheap after the first call; does nothing before install() or once exiting.
void afterHostCall(std::atomic<bool>& renewed) noexcept;

// True from the moment the exit handler started. From then on the library calls nothing of the
// host: no log handler (its lines go nowhere), no dispatcher, no callback. The host's objects
// made after configure() are destroyed before this handler runs, but for those that its log
// handler or dispatcher built in their first call since (afterHostCall).
bool exiting() noexcept;

// Each port's (<port>/ExitHook<Port>.cpp), called once by install(): keeps the library's code
// mapped until the process ends, so that unloading it never unmaps code that its threads or its
// exit handler run. Windows pins the DLL; POSIX does nothing.
void keepLoaded() noexcept;

// Windows, in a DLL: the process is ending and Windows has already ended every other thread
// (ExitProcess does so before a DLL hears of it), so the exit handler must neither stop nor
// wait for the library's threads. Called by the DLL's entry point.
void processTerminating() noexcept;

}  // namespace nimbrel::ExitHook
