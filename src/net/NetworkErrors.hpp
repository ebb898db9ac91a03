#pragma once

#include <string_view>
#include <system_error>

#include "nimbrel/Errors.hpp"

namespace nimbrel {

// The category of libcurl's transport failures. A code's value holds libcurl's CURLcode (read it
// with transportCode()) and, when libcurl explained the failure, a reference to that explanation:
// message() is libcurl's description followed by its detailed text, as in
// "Couldn't connect to server (Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't
// connect to server)". Compare with transportCondition(), not with another error_code: two
// failures with the same CURLcode but different details are different codes.
const std::error_category& transportErrorCategory() noexcept;

// libcurl's code of a transport error, or -1 when `error` is of another category.
int transportCode(const std::error_code& error) noexcept;

// Matches every transport error with libcurl's code `curlCode`, whatever its detail.
std::error_condition transportCondition(int curlCode) noexcept;

// A transport error with libcurl's code and the detailed text of its error buffer (may be
// empty). Thread-safe; the text is kept for the latest few thousand failures, older codes fall
// back to libcurl's description alone.
std::error_code transportError(int curlCode, std::string_view detail = {});

// Failures the client itself decides on, besides NetworkError's.
enum class ResponseError {
    tooLarge = 1,         // the answer is larger than the client accepts (4 MiB)
    requestTooLarge = 2,  // the URL and headers exceed 64 KiB: refused before any attempt
};
const std::error_category& responseErrorCategory() noexcept;
std::error_code make_error_code(ResponseError e) noexcept;

}  // namespace nimbrel

template <>
struct std::is_error_code_enum<nimbrel::ResponseError> : std::true_type {};
