// A host program for the full-disk test, run on a small tmpfs of its own. It configures the
// library over STORE and the service at URL and then, by mode:
//   store N    records N events, waits until they are stored, fills the disk and ends at once
//              (no exit handler, as a kill would: the store's log files stay);
//   deliver    lets the library deliver what it finds (flush, 3 s), then returns from main;
//   flush N    stores the launch's event, fills the disk, records N events and, once the store has
//   failed, times a
//              flush(0) and a background move ("R flush <result> <ms>", "R background <ms>");
//   exit N     stores the launch's event, fills the disk, records N events and returns from
//              main at once;
//   free       removes the filler first, then delivers everything (flush, 10 s);
//   steady     records 100 events a second for 20 s, fills the disk at 4 s and frees it at
//              12 s, and says how large the store's log was just before it filled
//              ("R log-at-fill <bytes>") and once everything was stored again after the freeing
//              ("R log-stored-again <bytes>"); then returns from main.
// The disk is filled by STORE.filler, written until the file system refuses. The library's
// lines go to standard output (the console), but for flush, whose handler also watches them.
// Exit code 0, or 2 for a wrong command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbrel/nimbrel.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> gStoreFailed{false};

void fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::vector<char> block(64 * 1024, 'x');
    std::size_t size = block.size();
    while (size > 0) {
        if (::write(fd, block.data(), size) < 0) {
            size /= 2;  // the last blocks one smaller piece at a time, down to the last byte
        }
    }
    ::fsync(fd);
    ::close(fd);
}

void track(nimbrel::NimbrelSDK& sdk, const std::string& prefix, long count) {
    for (long i = 0; i < count; ++i) {
        sdk.track(prefix + std::to_string(i));
    }
}

long long sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The steady mode: a low rate through a disk that fills up and comes back.
void steady(nimbrel::NimbrelSDK& sdk, const std::string& store, const std::string& filler) {
    const auto start = std::chrono::steady_clock::now();
    bool filled = false;
    bool freed = false;
    bool storedAgain = false;
    long i = 0;
    for (auto next = start; next < start + 20s; next += 10ms) {
        std::this_thread::sleep_until(next);
        if (!filled && next >= start + 4s) {
            std::printf("R log-at-fill %lld\n", sizeOf(store + "-wal"));
            std::fflush(stdout);
            fill(filler);
            filled = true;
        }
        if (!freed && next >= start + 12s) {
            ::unlink(filler.c_str());
            freed = true;
        }
        sdk.track("steady-" + std::to_string(i++));
        // Once the store takes everything again: how much of the disk its log holds then.
        if (freed && !storedAgain && sdk.flush(0ms) == nimbrel::NimbrelSDK::FlushResult::stored) {
            storedAgain = true;
            std::printf("R log-stored-again %lld\n", sizeOf(store + "-wal"));
            std::fflush(stdout);
        }
    }
}

long long millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s store|deliver|flush|exit|free|steady STORE URL [N]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string store = argv[2];
    const long count = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
    const std::string filler = store + ".filler";
    if (mode == "free") {
        ::unlink(filler.c_str());
    }

    nimbrel::HostDescription host;
    host.storePath = store;
    host.serviceBaseURL = argv[3];
    if (mode == "flush") {
        host.logHandler = [](nimbrel::LogLevel, std::string_view line) {
            if (line.find("저장소 접근 실패") != std::string_view::npos) {
                gStoreFailed = true;
            }
            std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
            std::fflush(stdout);
        };
    }
    nimbrel::describeHost(host);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    sdk.configure("full-disk-key");

    if (mode == "store") {
        track(sdk, "stored-", count);
        sdk.applicationDidEnterBackground();  // waits until they are stored
        fill(filler);
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (mode == "deliver") {
        sdk.flush(3s);
        return 0;
    }
    if (mode == "free") {
        sdk.flush(10s);
        return 0;
    }
    if (mode == "steady") {
        steady(sdk, store, filler);
        return 0;  // the exit hook stores what is left
    }
    sdk.applicationDidEnterBackground();  // the launch's own event stored before the disk fills
    fill(filler);
    track(sdk, mode + "-", count);
    if (mode == "flush") {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!gStoreFailed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        auto start = std::chrono::steady_clock::now();
        const auto result = sdk.flush(0ms);
        std::printf("R flush %d %lld\n", static_cast<int>(result), millisSince(start));
        start = std::chrono::steady_clock::now();
        sdk.applicationDidEnterBackground();
        std::printf("R background %lld\n", millisSince(start));
        std::fflush(stdout);
    }
    return 0;  // exit: the exit hook does the rest
}
