// A C host's description is outside input: whatever its struct holds, for any struct_size, the
// conversion reads only the members that size covers whole, and no string past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capi/Conversions.hpp"
#include "nimbrel/nimbrel.h"

namespace {

void dispatch(void*, nimbrel_step* step) {
    nimbrel_step_discard(step);
}

void log(void*, int, const char* line, std::size_t length) {
    if (line[length] != '\0') {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The struct's bytes first, then the text its strings point into.
    nimbrel_host host;
    std::memset(&host, 0, sizeof host);
    const std::size_t head = size < sizeof host ? size : sizeof host;
    std::memcpy(&host, data, head);
    const std::string text(reinterpret_cast<const char*>(data) + head, size - head);

    // Pointers cannot come from outside: each is NULL, or the text, or a function of ours, as
    // its lowest bit says. A length is the text's at most, or NIMBREL_NUL_TERMINATED.
    auto choose = [](const auto& pointer) {
        static_assert(sizeof pointer == sizeof(std::uintptr_t));
        std::uintptr_t bits = 0;
        std::memcpy(&bits, &pointer, sizeof bits);
        return (bits & 1) != 0;
    };
    auto string = [&](const char*& pointer, std::size_t& length) {
        pointer = choose(pointer) ? text.c_str() : nullptr;
        if (length != NIMBREL_NUL_TERMINATED) {
            length %= text.size() + 1;
        }
    };
    host.dispatch = choose(host.dispatch) ? dispatch : nullptr;
    host.log_handler = choose(host.log_handler) ? log : nullptr;
    string(host.store_path, host.store_path_length);
    string(host.os_name, host.os_name_length);
    string(host.os_version, host.os_version_length);
    string(host.model, host.model_length);
    string(host.service_base_url, host.service_base_url_length);
    string(host.ca_certificates_path, host.ca_certificates_path_length);
    // Sizes from nothing to past this header's struct (a newer caller's).
    host.struct_size %= sizeof host + 16;

    const nimbrel::HostDescription description = nimbrel::capi::hostDescription(host);
    for (const std::string* read :
         {&description.storePath, &description.osName, &description.osVersion, &description.model,
          &description.serviceBaseURL, &description.caCertificatesPath}) {
        if (read->size() > text.size()) {
            __builtin_trap();
        }
    }
    if (description.mainThreadDispatcher) {
        description.mainThreadDispatcher([] {});
    }
    if (description.logHandler) {
        description.logHandler(nimbrel::LogLevel::info, "[Nimbrel] a line");
    }
    return 0;
}
