// The C functions' older symbol versions, in the shared library only (an ELF one): a static
// library has no versions, and a program linked with it was built against this very header,
// so it calls only the current functions. Kept out of the layers' objects, which the static
// library is made of too: there a versioned name beside the plain one is a second definition
// of the function for the linker.
#include "capi/Conversions.hpp"
#include "nimbrel/nimbrel.h"

extern "C" {

// What programs built against release 1.0's header, whose nimbrel_host had no struct_size,
// call: nimbrel_describe_host@NIMBREL_1.0. The current nimbrel_describe_host takes its default
// version, NIMBREL_1.1, from the version script (cmake/nimbrel.map).
NIMBREL_C_API int nimbrel_describe_host_1_0(const nimbrel_host_1_0* old);
__asm__(".symver nimbrel_describe_host_1_0, nimbrel_describe_host@NIMBREL_1.0");

int nimbrel_describe_host_1_0(const nimbrel_host_1_0* old) {
    if (old == nullptr) {
        return 0;
    }
    const nimbrel_host host = nimbrel::capi::fromRelease1_0(*old);
    return nimbrel_describe_host(&host);
}

}  // extern "C"
