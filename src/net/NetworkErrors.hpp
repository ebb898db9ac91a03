#pragma once

#include <system_error>

#include "nimbrel/Errors.hpp"

namespace nimbrel {

// The category of libcurl's transport failures ("curl"). A code's value is exactly libcurl's
// CURLcode and its message() libcurl's description ("Couldn't connect to server"); the detailed
// text of libcurl's error buffer travels beside the code (HttpResult::detail).
const std::error_category& transportErrorCategory() noexcept;

// A transport error with libcurl's code.
std::error_code transportError(int curlCode) noexcept;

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
