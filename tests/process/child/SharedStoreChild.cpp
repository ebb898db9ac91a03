// A host program for the shared-store test: one of many processes of the same app on one store,
// through the public interface only. By mode:
//   record STORE URL NAME COUNT  records COUNT events "NAME-<i>", flushes, says "DONE <result>"
//                                and shuts down;
//   crecord STORE URL NAME COUNT the same through the C interface;
//   run STORE URL NAME           records "NAME-<i>" until killed, and after every 20 says
//                                "STORED <n>" once a flush reports the first n all stored;
//   final STORE URL              flushes until everything is delivered, says "FINAL <result>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "nimbrel/nimbrel.h"
#include "nimbrel/nimbrel.hpp"

namespace {

using Result = nimbrel::NimbrelSDK::FlushResult;

// One write(2), so that a line is never torn when the process is killed.
void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// The record mode through the C interface, as a C host would write it.
int recordThroughC(const std::string& store, const std::string& url, const std::string& name,
                   long count) {
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.store_path = store.data();
    host.store_path_length = store.size();
    host.service_base_url = url.data();
    host.service_base_url_length = url.size();
    host.minimum_log_level = NIMBREL_LOG_ERROR;
    nimbrel_describe_host(&host);
    const std::string key = "shared-key";
    nimbrel_configure(key.data(), key.size());
    say("CONFIGURED");
    for (long i = 0; i < count; ++i) {
        const std::string event = name + "-" + std::to_string(i);
        nimbrel_track(event.data(), event.size(), nullptr, 0);
    }
    // The same values as the C++ result's.
    say("DONE " + std::to_string(nimbrel_flush(20000)));
    nimbrel_shutdown(5000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s record|crecord|run|final STORE URL [NAME [COUNT]]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "crecord") {
        if (argc < 6) {
            return 2;
        }
        return recordThroughC(argv[2], argv[3], argv[4], std::strtol(argv[5], nullptr, 10));
    }
    nimbrel::HostDescription host;
    host.storePath = argv[2];
    host.serviceBaseURL = argv[3];
    // Only errors, on standard error: the test's own output shows why a run went wrong.
    host.logHandler = [](nimbrel::LogLevel level, std::string_view line) {
        if (level == nimbrel::LogLevel::error) {
            const std::string out = std::string(line) + "\n";
            (void)!::write(STDERR_FILENO, out.data(), out.size());
        }
    };
    nimbrel::describeHost(host);
    auto& sdk = nimbrel::NimbrelSDK::shared();
    sdk.configure("shared-key");
    say("CONFIGURED");

    if (mode == "final") {
        Result result = Result::timedOut;
        for (int attempt = 0; attempt < 5 && result != Result::delivered; ++attempt) {
            result = sdk.flush(std::chrono::seconds(20));
        }
        say("FINAL " + std::to_string(static_cast<int>(result)));
        sdk.shutdown(std::chrono::seconds(5));
        return result == Result::delivered ? 0 : 1;
    }
    if (argc < 5) {
        return 2;
    }
    const std::string name = argv[4];
    if (mode == "record") {
        const long count = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 100;
        for (long i = 0; i < count; ++i) {
            sdk.track(name + "-" + std::to_string(i));
        }
        const Result result = sdk.flush(std::chrono::seconds(20));
        say("DONE " + std::to_string(static_cast<int>(result)));
        sdk.shutdown(std::chrono::seconds(5));
        return 0;
    }
    for (long i = 0;; ++i) {
        sdk.track(name + "-" + std::to_string(i));
        if (i % 20 == 19) {
            // The service this process talks to refuses events: a flush ends stored.
            if (sdk.flush(std::chrono::milliseconds(10)) == Result::stored) {
                say("STORED " + std::to_string(i + 1));
            }
        }
    }
}
