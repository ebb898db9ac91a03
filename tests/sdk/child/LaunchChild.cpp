// A host program for the launch test: one process of the host that configures an Sdk over the
// parent's store and service and ends at once ("now", before the writer stores anything) or
// once its events are stored ("stored", after a background move), without running a
// destructor or an exit handler: only what is stored counts.
//   nimbrel_launch_child STORE URL now|stored
// Or ("match") it hands over LINK first, if one is given, writes the library's lines on standard
// output, and ends once its deferred match came to something (the deferred callback, which
// also writes "R deferred <path>"; no match; a failure) or after WAIT_MS, whichever is first,
// the same way; the parent may kill it before.
//   nimbrel_launch_child STORE URL match WAIT_MS [LINK]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "events/StoredLaunch.hpp"
#include "nimbrel/RunLoop.hpp"
#include "sdk/Sdk.hpp"

namespace {

std::atomic<bool> gMatchEnded{false};
std::atomic<bool> gNoMatch{false};

bool startsWith(std::string_view line, std::string_view start) {
    return line.substr(0, start.size()) == start;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view when = argc >= 4 ? argv[3] : "";
    const bool match = when == "match" && (argc == 5 || argc == 6);
    if (!match && (argc != 4 || (when != "now" && when != "stored"))) {
        std::fprintf(stderr,
                     "usage: %s STORE URL now|stored\n       %s STORE URL match WAIT_MS [LINK]\n",
                     argv[0], argv[0]);
        return 2;
    }
    nimbrel::RunLoop loop;
    nimbrel::SdkOptions options;
    options.host.mainThreadDispatcher = loop.dispatcher();
    options.host.storePath = argv[1];
    options.host.serviceBaseURL = argv[2];
    if (match) {
        options.retry.waits = {std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                               std::chrono::milliseconds(50)};
        options.host.logHandler = [](nimbrel::LogLevel, std::string_view line) {
            if (startsWith(line, "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음")) {
                gNoMatch = true;
                gMatchEnded = true;
            }
            if (startsWith(line, "[Nimbrel] ERROR: 디퍼드 매칭 실패")) {
                gMatchEnded = true;
            }
            std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
            std::fflush(stdout);
        };
    } else {
        options.tracker.writeDelay = std::chrono::seconds(5);  // "now" ends before any write
    }
    auto sdk = nimbrel::Sdk::create(options);
    if (match) {
        sdk->onDeferredDeepLink([](const nimbrel::DeepLinkData& link) {
            std::printf("R deferred %s\n", link.path().c_str());
            std::fflush(stdout);
            gMatchEnded = true;
        });
        if (argc == 6) {
            sdk->handleURL(argv[5]);
        }
    }
    sdk->configure("key");
    if (when == "stored") {
        sdk->applicationDidEnterBackground();  // returns once everything is stored
    }
    if (match) {
        loop.runUntil([] { return gMatchEnded.load(); },
                      std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10)));
        // The answer is noted in the store after the no-match line (a match: before its
        // callback): a host that goes on a moment longer.
        auto store = sdk->storage()->store();
        loop.runUntil(
            [&] {
                return !gNoMatch ||
                       !store->string(nimbrel::StoredLaunch::kDeferredMatchKey).has_value();
            },
            std::chrono::seconds(5));
    }
    std::fflush(stdout);
    std::_Exit(0);
}
