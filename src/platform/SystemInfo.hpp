#pragma once

#include <string>

namespace nimbrel {

// What the system says of itself, for the device description: the kernel's release and machine
// (uname() on POSIX: "6.1.0-18-amd64", "x86_64"), or Windows' version and processor
// ("10.0.19045", "x86_64"). Empty texts where the system does not say. Every port implements
// current() (<port>/SystemInfo<Port>.cpp).
struct SystemInfo {
    std::string release;
    std::string machine;

    static SystemInfo current();
};

}  // namespace nimbrel
