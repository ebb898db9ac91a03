// A host program that forks without exec while the library works (as Python's multiprocessing,
// servers and shells do), for the fork test. By mode:
//   storm STORE URL KIND COUNT  configures, records from three threads (5,000 events each
//                               at most) that a service takes in, and forks COUNT children
//                               one after another at random moments; each child does KIND
//                               (exit: exit() at once; flush: a flush, then exit(); track: 100
//                               recordings, then exit()) and the parent says how it ended
//                               ("CHILD <pid> exit <code>", "... signal <n>" or "... hung"
//                               after 5 s), then "DELIVERED <result>" once it delivered
//                               everything itself;
//   sleeper STORE URL COUNT     records COUNT events "kept-<i>" that its service never takes,
//                               forks a child that sleeps ("SLEEPER <pid>"), stores the events
//                               ("STORED") and waits to be killed;
//   relaunch STORE URL          a later launch on the store: flushes until everything is
//                               delivered ("DELIVERED <result>").
// Every line of the library, in the parent and in its children, is written as
// "LINE <pid> <line>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "nimbrel/nimbrel.hpp"

namespace {

// Set in a child: it keeps its parent's library untouched, unfreed, on purpose.
bool gForked = false;

}  // namespace

// LeakSanitizer asks this at exit: a child's leaks are its parent's objects, left alone.
extern "C" int __lsan_is_turned_off() {
    return gForked ? 1 : 0;
}

namespace {

using Result = nimbrel::NimbrelSDK::FlushResult;
using namespace std::chrono_literals;

// One write(2): a line is never torn, and nothing of a stream lock is needed in a child.
void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::string pid() {
    return std::to_string(::getpid());
}

void configure(const char* store, const char* url) {
    nimbrel::HostDescription host;
    host.storePath = store;
    host.serviceBaseURL = url;
    host.logHandler = [](nimbrel::LogLevel, std::string_view line) {
        say("LINE " + pid() + " " + std::string(line));
    };
    nimbrel::describeHost(host);
    nimbrel::NimbrelSDK::shared().configure("fork-key");
}

[[noreturn]] void beChild(const std::string& kind) {
    gForked = true;
    auto& sdk = nimbrel::NimbrelSDK::shared();
    if (kind == "flush") {
        const auto start = std::chrono::steady_clock::now();
        const Result result = sdk.flush(2s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        say("FLUSHED " + pid() + " " + std::to_string(static_cast<int>(result)) + " " +
            std::to_string(took.count()));
    } else if (kind == "track") {
        for (int i = 0; i < 100; ++i) {
            sdk.track("child-" + std::to_string(i));
        }
    } else if (kind == "sleep") {
        for (;;) {
            ::pause();
        }
    }
    std::exit(0);  // the exit handlers run, the library's among them
}

// Waits for `child` until `deadline`; says how it ended.
void reap(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            say("CHILD " + std::to_string(child) + " hung");
            return;
        }
        ::usleep(1000);
    }
    if (WIFEXITED(status)) {
        say("CHILD " + std::to_string(child) + " exit " + std::to_string(WEXITSTATUS(status)));
    } else {
        say("CHILD " + std::to_string(child) + " signal " + std::to_string(WTERMSIG(status)));
    }
}

int storm(const char* store, const char* url, const std::string& kind, int count) {
    configure(store, url);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    std::atomic<bool> stop{false};
    std::vector<std::thread> recorders;
    for (int t = 0; t < 3; ++t) {
        recorders.emplace_back([&, t] {
            // A steady load, not a flood: a slow build (a sanitizer's) still delivers it all.
            for (long i = 0; !stop && i < 5000; ++i) {
                sdk.track("parent-" + std::to_string(t) + "-" + std::to_string(i));
                if (i % 16 == 0) {
                    std::this_thread::sleep_for(100us);
                }
            }
        });
    }
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pause(0, 3000);
    for (int i = 0; i < count; ++i) {
        ::usleep(static_cast<useconds_t>(pause(rng)));
        const pid_t child = ::fork();
        if (child == 0) {
            beChild(kind);
        }
        if (child < 0) {
            say("FORK FAILED");
            break;
        }
        reap(child);
    }
    stop = true;
    for (auto& recorder : recorders) {
        recorder.join();
    }
    Result result = Result::timedOut;
    for (int attempt = 0; attempt < 3 && result != Result::delivered; ++attempt) {
        result = sdk.flush(20s);
    }
    say("DELIVERED " + std::to_string(static_cast<int>(result)));
    return 0;
}

int sleeper(const char* store, const char* url, int count) {
    configure(store, url);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    for (int i = 0; i < count; ++i) {
        sdk.track("kept-" + std::to_string(i));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        beChild("sleep");
    }
    say("SLEEPER " + std::to_string(child));
    sdk.applicationDidEnterBackground();  // stores what is queued before returning
    say("STORED");
    for (;;) {
        ::pause();
    }
}

int relaunch(const char* store, const char* url) {
    configure(store, url);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    Result result = Result::timedOut;
    for (int attempt = 0; attempt < 3 && result != Result::delivered; ++attempt) {
        result = sdk.flush(10s);
    }
    say("DELIVERED " + std::to_string(static_cast<int>(result)));
    sdk.shutdown(5s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "storm" && argc == 6) {
        return storm(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    }
    if (mode == "sleeper" && argc == 5) {
        return sleeper(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "relaunch" && argc == 4) {
        return relaunch(argv[2], argv[3]);
    }
    std::fprintf(stderr,
                 "usage: %s storm STORE URL exit|flush|track COUNT | sleeper STORE URL "
                 "COUNT | relaunch STORE URL\n",
                 argv[0]);
    return 2;
}
