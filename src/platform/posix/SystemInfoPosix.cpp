// The system's release and machine on POSIX (platform/SystemInfo.hpp): uname().
#include "platform/SystemInfo.hpp"

#include <cstring>
#include <string_view>

#include <sys/utsname.h>

#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// A zero-terminated field of utsname, bounded by the array in case the kernel filled it all.
template <std::size_t N>
std::string field(const char (&chars)[N]) {
    return text::toValidUtf8(std::string_view(chars, ::strnlen(chars, N)));
}

}  // namespace

SystemInfo SystemInfo::current() {
    // One uname() call gives both (the kernel release exists wherever uname does, unlike
    // /etc/os-release). On failure the zeroed record reads as empty texts.
    struct utsname system;
    std::memset(&system, 0, sizeof system);
    (void)::uname(&system);
    return SystemInfo{field(system.release), field(system.machine)};
}

}  // namespace nimbrel
