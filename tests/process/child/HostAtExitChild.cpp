// A host program whose own objects go before the library's exit hook runs: a function-local
// static built after configure() is destroyed at exit before any handler registered earlier.
// It returns from main while the library still works (a delivery, a link resolution and a link
// creation waiting on a slow service), so that the hook has something to stop. By mode:
//   logger      the log handler writes into such a static logger;
//   dispatcher  the main-thread dispatcher queues into such a static queue;
//   at-once     the logger is first used by configure's own success line, and main returns
//               right after one recording and one link, while the first launch's match is
//               about to write its request line from the pool.
// A call into the gone object after it was destroyed prints "LATE <what>" (one write(2)) before
// touching it, so that a build without AddressSanitizer sees the fault too.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "nimbrel/nimbrel.hpp"

namespace {

// Trivially destructible, so still readable after every static object is gone.
std::atomic<bool> gLoggerGone{false};
std::atomic<bool> gQueueGone{false};

void say(const char* text) {
    (void)!::write(STDOUT_FILENO, text, std::strlen(text));
}

struct Logger {
    ~Logger() {
        gLoggerGone.store(true);
        // A moment for a line written meanwhile to show that it reached a logger that is going.
        ::usleep(50 * 1000);
    }
    void write(std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    bool has(std::string_view start) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

struct StepQueue {
    ~StepQueue() { gQueueGone.store(true); }
    void push(std::function<void()> step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    void runAll() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(steps);
        }
        for (auto& step : now) {
            step();
        }
    }
    std::mutex mutex;
    std::deque<std::function<void()>> steps;
};

StepQueue& queue() {
    static StepQueue instance;
    return instance;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s logger|dispatcher|at-once STORE URL\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    nimbrel::HostDescription host;
    host.storePath = argv[2];
    host.serviceBaseURL = argv[3];
    host.logHandler = [](nimbrel::LogLevel, std::string_view line) {
        if (gLoggerGone.load()) {
            say("LATE log handler\n");
        }
        logger().write(line);
    };
    if (mode == "dispatcher") {
        host.mainThreadDispatcher = [](std::function<void()> step) {
            if (gQueueGone.load()) {
                say("LATE dispatcher\n");
            }
            queue().push(std::move(step));
        };
    }
    nimbrel::describeHost(host);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    sdk.configure("exit-key");
    if (mode == "at-once") {
        sdk.track("host-at-exit");
        sdk.handleURL("app:///c/SLOWCODE");
        say("RETURNING\n");
        return 0;  // the logger, built inside configure(), is destroyed first
    }
    // Built now, after configure(): destroyed at exit before the library's hook runs.
    logger();
    queue();

    for (int i = 0; i < 20; ++i) {
        sdk.track("host-at-exit-" + std::to_string(i));
    }
    sdk.handleURL("app:///c/SLOWCODE");
    sdk.createLink("/p/1", std::nullopt, std::nullopt, [](std::string, std::error_code) {});
    sdk.flush(std::chrono::milliseconds(1));  // a delivery under way
    if (mode == "dispatcher") {
        queue().runAll();
    }
    // The first launch's match writes its request line from the pool: wait for it, so that
    // every line the library writes without an answer is out before main returns. (A line a
    // library thread wrote between the statics' destruction and the exit hook would still
    // reach the gone logger: the host's own objects go first, and nothing can run earlier.)
    for (int i = 0; i < 500 && !logger().has("[Nimbrel] [디퍼드]"); ++i) {
        ::usleep(10 * 1000);
    }
    say("RETURNING\n");
    return 0;  // the service has not answered yet
}
