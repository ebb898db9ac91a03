// A host program for the process tests: it configures the library over a given store and
// service, records events from three threads while links, link creations, flushes and
// background moves go on, and reports on standard output how many recordings had returned
// ("S <count> <count> <count> <monotonic ns>"). Then, by mode:
//   exit SEED  ends the process normally at a random moment, in a random way: returning from
//              main, exit() from a recording thread, or exit() from a main-thread step;
//   run SEED   keeps going until it is killed, reporting every 10 ms.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <time.h>
#include <unistd.h>

#include "nimbrel/nimbrel.hpp"

namespace {

constexpr int kThreads = 3;
std::atomic<long> gCounts[kThreads];
std::atomic<bool> gReported{false};

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// One write(2), so that a report is never torn, even while the process exits.
void report() {
    char line[128];
    int n = std::snprintf(line, sizeof line, "S %ld %ld %ld %lld\n", gCounts[0].load(),
                          gCounts[1].load(), gCounts[2].load(), monotonicNs());
    (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
}

[[noreturn]] void reportAndExit() {
    report();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s exit|run STORE URL SEED\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    std::mt19937 rng(seed);

    nimbrel::HostDescription host;
    host.storePath = argv[2];
    host.serviceBaseURL = argv[3];
    host.logHandler = [](nimbrel::LogLevel, std::string_view) {};  // quiet
    nimbrel::describeHost(host);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    sdk.configure("exit-key");

    const int exitHow = static_cast<int>(rng() % 3);
    const auto lifetime = std::chrono::microseconds(rng() % 150'000);
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        // Detached: they are still recording when the process ends, as a host's threads are.
        std::thread([t, seed, exitHow, lifetime, start, &sdk, mode] {
            for (long i = 0;; ++i) {
                sdk.track("s" + std::to_string(seed) + "-t" + std::to_string(t) + "-" +
                          std::to_string(i));
                gCounts[t].store(i + 1);
                switch (i % 97) {
                    case 13:
                        sdk.handleURL("app:///c/CODE" + std::to_string(t) + "?fp=f" +
                                      std::to_string(i));
                        break;
                    case 31:
                        sdk.createLink("/p/" + std::to_string(i), std::nullopt, std::nullopt,
                                       [](std::string, std::error_code) {});
                        break;
                    case 57:
                        sdk.applicationDidEnterBackground();
                        break;
                    case 71:
                        sdk.flush(std::chrono::milliseconds(5));
                        break;
                    default:
                        break;
                }
                if (mode == "exit" && exitHow == 1 && t == 0 &&
                    std::chrono::steady_clock::now() - start > lifetime &&
                    !gReported.exchange(true)) {
                    reportAndExit();
                }
                if (i % 20 == 19) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pace a little
                }
            }
        }).detach();
    }

    auto& loop = nimbrel::RunLoop::main();
    if (mode == "run") {
        while (true) {
            // Scenario: main-thread steps for 10 ms between reports, until the kill.
            loop.runUntil([] { return false; }, std::chrono::milliseconds(10));
            report();
        }
    }
    loop.runUntil([&] { return std::chrono::steady_clock::now() - start > lifetime; },
                  std::chrono::seconds(5));
    if (exitHow == 2) {
        loop.post([] {
            if (!gReported.exchange(true)) {
                reportAndExit();
            }
        });
    }
    // Scenario: main-thread steps go on for a while (in which the posted exit, or the exit from
    // a recording thread, happens); or none, to return from main at once.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(exitHow == 0 ? 0 : 200));
    if (!gReported.exchange(true)) {
        report();
    }
    return 0;  // the recording threads are still running
}
