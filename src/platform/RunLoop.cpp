// RunLoop: a queue of steps run by the thread that calls run(), runUntil() or poll(); main()
// is the one a host without a loop of its own runs.
#include "nimbrel/RunLoop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/ForkGuard.hpp"

namespace nimbrel {

struct RunLoop::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Step> steps;
    bool stopRequested = false;

    // Takes the next step, waiting until `deadline` at most; returns an empty step on timeout
    // or stop.
    Step take(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
        wake.wait_until(lock, deadline, [&] { return !steps.empty() || stopRequested; });
        // Stop wins over queued steps; they stay in the deque for a later run or poll.
        if (steps.empty() || stopRequested) {
            return {};
        }
        Step step = std::move(steps.front());
        steps.pop_front();
        return step;
    }
};

namespace {

void execute(RunLoop::Step& step) {
    try {
        if (step) {
            step();
        }
    } catch (...) {
        // A throwing step must not end the host's loop.
    }
}

}  // namespace

RunLoop::RunLoop() : state_(std::make_shared<State>()) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    // Never destroyed: the library may post to it at exit. Its lock is held across a fork, so
    // a forked child's loop finds it free (and what the parent queued there does nothing).
    static auto* loop = [] {
        auto* made = new RunLoop();
        ForkGuard::holdAcrossFork(made->state_->mutex, &made->state_->wake);
        return made;
    }();
    return *loop;
}

void RunLoop::post(Step step) {
    dispatcher()(std::move(step));
}

void RunLoop::run() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    while (!state_->stopRequested) {
        Step step = state_->take(lock, std::chrono::steady_clock::time_point::max());
        // Empty means a stop or a posted empty function; the loop condition tells them apart.
        if (!step) {
            continue;
        }
        lock.unlock();
        execute(step);
        lock.lock();
    }
    // Cleared on the way out so the loop can run again.
    state_->stopRequested = false;
}

bool RunLoop::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked often enough that a condition set by another thread (without a step) is seen.
    constexpr auto kRecheck = std::chrono::milliseconds(5);
    while (true) {
        if (condition && condition()) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        Step step;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            step = state_->take(lock, std::min(deadline, now + kRecheck));
            // Still under the lock take() returned with, so a stop seen here means `step` is empty
            // and no queued step is lost.
            if (state_->stopRequested) {
                state_->stopRequested = false;
                return condition && condition();
            }
        }
        execute(step);
    }
}

std::size_t RunLoop::poll() {
    std::deque<Step> ready;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Taking the whole queue at once leaves steps posted meanwhile for the next poll, so a
        // step that reposts itself cannot keep this call going.
        ready.swap(state_->steps);
    }
    for (auto& step : ready) {
        execute(step);
    }
    return ready.size();
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopRequested = true;
    }
    state_->wake.notify_all();
}

std::function<void(std::function<void()>)> RunLoop::dispatcher() const {
    return [state = state_](std::function<void()> step) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->steps.push_back(std::move(step));
        }
        state->wake.notify_one();
    };
}

}  // namespace nimbrel
