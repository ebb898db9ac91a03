#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// A queue of steps that one thread, the one that calls run(), runUntil() or poll(), executes in
/// the order they were posted.
///
/// A host without a UI loop of its own runs `RunLoop::main()` on its main thread; the library
/// then calls the application back from inside those calls. A host that has a loop (a UI toolkit,
/// a game's frame loop) gives the library a dispatcher instead (see HostDescription) and never
/// needs a RunLoop.
///
/// post() may be called from any thread and never blocks on the steps. A step that throws is
/// caught and dropped so that the loop keeps running.
class NIMBREL_API RunLoop {
  public:
    using Step = std::function<void()>;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    /// The process-wide loop that the library uses as the main thread when the host names no
    /// dispatcher. It is never destroyed.
    static RunLoop& main();

    /// Queues a step. Thread-safe.
    void post(Step step);

    /// Runs queued steps until stop() is called. Returns at once if stop() was already called;
    /// a later run() after stop() first clears the stop request.
    void run();

    /// Runs steps until `condition` holds (checked before waiting and after each step) or
    /// `timeout` passes. Returns whether the condition held.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    /// Runs the steps that are queued now, without waiting. Returns how many ran.
    std::size_t poll();

    /// Makes the current or next run() return after the step that is executing. Thread-safe.
    void stop();

    /// A dispatcher that posts to this loop, for HostDescription::mainThreadDispatcher. It keeps
    /// the loop's queue alive, so posting after the loop is gone is harmless (the step is
    /// dropped with the queue).
    std::function<void(std::function<void()>)> dispatcher() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

NIMBREL_ABI_END
}  // namespace nimbrel
