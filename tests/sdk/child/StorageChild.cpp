// A host program for the launch state test: another process over the same store file. It takes the
// fp value the parent stored (which must be EXPECTED_FP), stores three events and the launch
// flag, and ends without running a destructor: the commits alone must have made it durable.
//   nimbrel_storage_child STORE EXPECTED_FP
// Exit code 0 when it found the parent's value, 3 when it did not (saying what it found on
// standard output), 4 when it could not store the events, 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "events/StoredLaunch.hpp"
#include "platform/KeyValueStore.hpp"
#include "sdk/LaunchState.hpp"
#include "support/Events.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STORE EXPECTED_FP\n", argv[0]);
        return 2;
    }
    nimbrel::LaunchState state(nimbrel::KeyValueStore::open(argv[1]));
    const std::optional<std::string> fp = state.loadFp();
    int code = 0;
    if (fp != std::optional<std::string>(argv[2])) {
        std::printf("expected the fp value \"%s\", found %s%s%s\n", argv[2], fp ? "\"" : "",
                    fp ? fp->c_str() : "none", fp ? "\"" : "");
        code = 3;
    }
    if (!nimbrel::test::appendEvents(state.store(), nimbrel::test::threeEvents())) {
        std::printf("the events were not stored\n");
        code = code ? code : 4;
    }
    nimbrel::StoredLaunch::setHasLaunched(*state.store());
    std::fflush(stdout);
    std::_Exit(code);  // no destructors, no exit handlers
}
