// A running instance in a process of its own, for the test that kills it: listens at argv[1],
// says "listening", and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "desktop/InstanceChannel.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    auto listener = nimbrel::instance_channel::listen(argv[1], [](std::string) {});
    if (!listener) {
        return 1;
    }
    std::puts("listening");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
