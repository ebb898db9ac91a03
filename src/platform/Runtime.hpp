#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel {

template <typename T>
using Task = boost::asio::awaitable<T>;

using MainDispatcher = std::function<void(std::function<void()>)>;

// The shared background pool that runs every asynchronous task. Two threads: tasks only wait on
// timers and on the network thread, they never block. Created on first use (its threads start
// with the first task), never destroyed, so that tasks still running when the process exits
// never touch a destroyed pool.
boost::asio::any_io_executor backgroundExecutor();
// True on the pool's threads and on every other thread of the library that marked itself (the
// network thread, the journal's writer): a wait there for the library's own work could wait for
// itself, as when the host's log handler, called there, flushes.
bool onBackgroundThread() noexcept;
void markBackgroundThread() noexcept;

// Stops the pool's threads: running steps finish, queued ones never run (they are kept, not
// destroyed). Waits for the threads until `deadline`; a thread still busy then is left to end on
// its own. Called from the exit hook, so that no task runs while the process's exit handlers
// tear libraries down. Later tasks are queued and never run.
void stopBackgroundPool(std::chrono::steady_clock::time_point deadline);

// Hands the heap's free pages back to the system (where the C library can: glibc), after a
// large amount was freed at once.
void releaseFreedMemory() noexcept;

// Starts `task` on the pool, detached. An exception escaping the task is caught and reported
// with one error line: it must never reach the host.
void spawnDetached(Task<void> task);

// The host's main thread, as a dispatcher that runs one step there.
class MainThread {
  public:
    explicit MainThread(MainDispatcher dispatcher);

    // Queues a step on the main thread; never runs it inline. A dispatcher that throws (or
    // none at all) drops the step: its captures are released on the calling thread. From the
    // exit hook on the dispatcher is not called, and a step that runs then does nothing; so
    // does one that a forked child's loop runs, posted in its parent.
    void post(std::function<void()> step) const;

  private:
    MainDispatcher dispatcher_;
    // Shared by the copies: whether the exit hook was registered again after the dispatcher's
    // first call (ExitHook::afterHostCall).
    std::shared_ptr<std::atomic<bool>> hookRenewed_;
};

// A repeating timer whose ticks run on the main thread. The wait itself is a pool timer, so no
// thread sleeps. Destroying the timer stops it: no tick runs after the destructor returned
// (a tick already executing on the main thread finishes).
class RepeatingTimer {
  public:
    RepeatingTimer(MainThread mainThread, std::chrono::steady_clock::duration interval,
                   std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nimbrel
