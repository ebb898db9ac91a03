// The runtime: the background pool (threads of our own over one io_context, so that the exit
// hook can stop them with a deadline), detached tasks, steps posted to the main thread, and the
// repeating timer.
#include "platform/Runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "platform/ExitHook.hpp"
#include "platform/ForkGuard.hpp"
#include "platform/Guarded.hpp"
#include "platform/NimbrelLog.hpp"

namespace asio = boost::asio;

namespace nimbrel {

namespace {

constexpr int kPoolThreads = 2;

// An io_context run by our own threads (not asio::thread_pool) so that the exit hook can wait
// for them with a deadline instead of joining blindly.
struct Pool {
    asio::io_context io{kPoolThreads};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::once_flag started;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;  // guarded by mutex
    std::vector<std::thread> threads;

    void start() {
        std::call_once(started, [this] {
            std::lock_guard lock(mutex);
            for (int i = 0; i < kPoolThreads; ++i) {
                ++running;
                threads.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "nimbrel-pool");
                    io.run();
                    std::lock_guard done(mutex);
                    --running;
                    idle.notify_all();
                });
            }
        });
    }
};

Pool& pool() {
    // Deliberately never destroyed: detached tasks may still be running at process exit.
    static auto* instance = new Pool();
    return *instance;
}

}  // namespace

asio::any_io_executor backgroundExecutor() {
    Pool& p = pool();
    p.start();
    return p.io.get_executor();
}

namespace {
thread_local bool tMarkedBackground = false;
}

bool onBackgroundThread() noexcept {
    return tMarkedBackground || pool().io.get_executor().running_in_this_thread();
}

void markBackgroundThread() noexcept {
    tMarkedBackground = true;
}

void releaseFreedMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void stopBackgroundPool(std::chrono::steady_clock::time_point deadline) {
    Pool& p = pool();
    const bool self = onBackgroundThread();
    p.io.stop();
    std::unique_lock lock(p.mutex);
    const int others = self ? 1 : 0;
    if (!p.idle.wait_until(lock, deadline, [&] { return p.running <= others; })) {
        return;  // a step is stuck in the host's code; leave its thread be
    }
    std::vector<std::thread> threads = std::move(p.threads);
    lock.unlock();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void spawnDetached(Task<void> task) {
    asio::co_spawn(backgroundExecutor(), std::move(task), [](const std::exception_ptr& failure) {
        if (!failure) {
            return;
        }
        // Nobody awaits this task: say what happened, and never let it reach the host.
        guarded([&] { std::rethrow_exception(failure); });
    });
}

MainThread::MainThread(MainDispatcher dispatcher)
    : dispatcher_(std::move(dispatcher)),
      hookRenewed_(std::make_shared<std::atomic<bool>>(false)) {}

void MainThread::post(std::function<void()> step) const {
    // From the exit hook on, the host's dispatcher (and its queue) may be destroyed already,
    // and a step queued before then must not call the host back when it runs later.
    if (!dispatcher_ || ExitHook::exiting()) {
        return;
    }
    try {
        // A forked child's loop may run what its parent queued: that belongs to the parent's
        // objects, whose locks other threads may have held at the fork.
        dispatcher_([step = std::move(step), generation = ForkGuard::generation()] {
            if (!ExitHook::exiting() && ForkGuard::generation() == generation) {
                step();
            }
        });
    } catch (...) {
        // The host's dispatcher refused the step; there is no main thread to run it on.
    }
    ExitHook::afterHostCall(*hookRenewed_);
}

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(MainThread m, std::chrono::steady_clock::duration i, std::function<void()> t)
        : strand(asio::make_strand(backgroundExecutor())),
          timer(strand),
          main(std::move(m)),
          interval(i),
          tick(std::move(t)) {}

    void schedule() {
        timer.expires_after(interval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped.load()) {
                return;
            }
            std::weak_ptr<State> weak = self;
            self->main.post([weak] {
                auto state = weak.lock();
                if (state && !state->stopped.load() && state->tick) {
                    try {
                        state->tick();
                    } catch (...) {
                    }
                }
            });
            self->schedule();
        });
    }

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    MainThread main;
    std::chrono::steady_clock::duration interval;
    std::function<void()> tick;
    std::atomic<bool> stopped{false};
};

RepeatingTimer::RepeatingTimer(MainThread mainThread, std::chrono::steady_clock::duration interval,
                               std::function<void()> tick)
    : state_(std::make_shared<State>(std::move(mainThread), interval, std::move(tick))) {
    asio::post(state_->strand, [state = state_] { state->schedule(); });
}

RepeatingTimer::~RepeatingTimer() {
    invalidate();
}

void RepeatingTimer::invalidate() {
    if (!state_ || state_->stopped.exchange(true)) {
        return;
    }
    // The timer belongs to its strand; cancelling it anywhere else would race with a re-arm.
    asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace nimbrel
