// A host program for the launch test: one process of the host that configures an Sdk over the
// parent's store and service and ends at once ("now", before the writer stores anything) or
// once its events are stored ("stored", after a background move), without running a
// destructor or an exit handler: only what is stored counts.
//   nimbrel_launch_child STORE URL now|stored
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nimbrel/RunLoop.hpp"
#include "sdk/Sdk.hpp"

int main(int argc, char** argv) {
    const std::string_view when = argc == 4 ? argv[3] : "";
    if (when != "now" && when != "stored") {
        std::fprintf(stderr, "usage: %s STORE URL now|stored\n", argv[0]);
        return 2;
    }
    nimbrel::RunLoop loop;
    nimbrel::SdkOptions options;
    options.host.mainThreadDispatcher = loop.dispatcher();
    options.host.storePath = argv[1];
    options.host.serviceBaseURL = argv[2];
    options.tracker.writeDelay = std::chrono::seconds(5);  // "now" ends before any write
    auto sdk = nimbrel::Sdk::create(options);
    sdk->configure("key");
    if (when == "stored") {
        sdk->applicationDidEnterBackground();  // returns once everything is stored
    }
    std::fflush(stdout);
    std::_Exit(0);
}
