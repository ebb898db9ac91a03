// NimbrelLog: the process's one destination for the library's lines (the console or a host's
// handler, with its least level), each line escaped and written whole, and the line that is
// said even at exit.
#include "platform/NimbrelLog.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Console.hpp"
#include "platform/ExitHook.hpp"
#include "platform/ForkGuard.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// One line to the console (platform/Console.hpp), errno left as the caller had it.
void writeToConsole(std::string line, std::FILE* stream = stdout) {
    line.push_back('\n');
    const int savedErrno = errno;
    console::writeLine(stream, line);
    errno = savedErrno;
}

// Set while this thread runs a host's handler. A line that the handler itself causes (it calls
// the library, which writes a line) goes to the console instead of into the handler again, so
// a handler can never recurse without end.
thread_local bool insideHandler = false;

struct Destination {
    LogHandler handler;
    LogLevel minimum = LogLevel::info;
    // Set once the exit hook was registered again after the handler's first call.
    mutable std::atomic<bool> hookRenewed{false};
};

// The process's destination; empty means the console at every level. Never destroyed: a
// library thread may still write a line while the process's static objects are destroyed.
// Its lock is held across a fork, so a forked child can still write its line.
struct ProcessDestination {
    std::mutex mutex;
    std::shared_ptr<const Destination> current;
    ProcessDestination() { ForkGuard::holdAcrossFork(mutex); }
};

ProcessDestination& process() {
    static auto* state = new ProcessDestination;
    return *state;
}

std::shared_ptr<const Destination> currentDestination() {
    auto& state = process();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.current;
}

}  // namespace

void NimbrelLog::write(LogLevel level, std::string_view message) noexcept {
    // Once the process exits, the host's handler (or what it writes to) may be destroyed
    // already, and the console may be closing: the library's lines from then on go nowhere.
    if (ExitHook::exiting()) {
        return;
    }
    try {
        // A copy of the destination: the handler runs outside the lock, so a slow handler holds
        // up only its own thread and a handler may replace the destination.
        const auto destination = currentDestination();
        const LogLevel minimum = destination ? destination->minimum : LogLevel::info;
        if (static_cast<int>(level) < static_cast<int>(minimum)) {
            return;
        }
        std::string line = level == LogLevel::error ? "[Nimbrel] ERROR: " : "[Nimbrel] ";
        line += text::escapeControls(message);
        if (destination && destination->handler && !insideHandler) {
            insideHandler = true;
            try {
                destination->handler(level, line);
            } catch (...) {
                // The host's handler failed on this line; the library carries on without it.
            }
            insideHandler = false;
            ExitHook::afterHostCall(destination->hookRenewed);
            return;
        }
        writeToConsole(std::move(line));
    } catch (...) {
        // Out of memory while forming the line: the line is lost, nothing else.
    }
}

void NimbrelLog::errorEvenAtExit(std::string_view message) noexcept {
    if (!ExitHook::exiting()) {
        error(message);
        return;
    }
    try {
        // The host's handler may be destroyed by now, but the standard streams stay until the
        // exit handlers are done: the console's line as ever, else standard error, so that
        // a host that reads standard output as its own finds nothing of ours there.
        const auto destination = currentDestination();
        std::string line = "[Nimbrel] ERROR: " + text::escapeControls(message);
        writeToConsole(std::move(line), destination && destination->handler ? stderr : stdout);
    } catch (...) {
        // Out of memory while forming the line: the line is lost, nothing else.
    }
}

void NimbrelLog::info(std::string_view message) noexcept {
    write(LogLevel::info, message);
}

void NimbrelLog::error(std::string_view message) noexcept {
    write(LogLevel::error, message);
}

void NimbrelLog::setDestination(LogHandler handler, LogLevel minimum) {
    std::shared_ptr<const Destination> next;
    if (handler || minimum != LogLevel::info) {
        auto made = std::make_shared<Destination>();
        made->handler = std::move(handler);
        made->minimum = minimum;
        next = std::move(made);
    }
    auto& state = process();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.current.swap(next);
    // The old destination (and the handler it holds) is released after the lock.
}

}  // namespace nimbrel
