// Service answers are outside input: parse and read them as the resolver and matcher do.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "links/ServiceAnswer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::error_code error;
    auto answer = nimbrel::ServiceAnswer::parse(bytes, error);
    if (answer.has_value() == static_cast<bool>(error)) {
        __builtin_trap();  // exactly one of a value and an error
    }
    if (answer) {
        (void)nimbrel::ServiceAnswer::readLink(*answer);
        (void)error.message();
    }
    return 0;
}
