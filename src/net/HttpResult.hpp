#pragma once

#include <string>
#include <system_error>

namespace nimbrel {

// The outcome of one post: the body of the first 2xx answer, or the error of the last attempt.
struct HttpResult {
    std::error_code error;
    std::string body;
    long status = 0;  // the last answer's HTTP status; 0 when none arrived

    explicit operator bool() const noexcept { return !error; }
};

}  // namespace nimbrel
