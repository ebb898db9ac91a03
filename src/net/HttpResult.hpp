#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "net/NetworkErrors.hpp"

namespace nimbrel {

// The outcome of one post: the body of the first 2xx answer, or the error of the last attempt.
struct HttpResult {
    std::error_code error;
    std::string body;
    long status = 0;  // the last answer's HTTP status; 0 when none arrived
    // What libcurl said about a transport failure beyond its code, one line ("Failed to
    // connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"); else empty.
    std::string detail = {};
    int attempts = 1;  // how many times it was sent: more than one when the service failed it

    explicit operator bool() const noexcept { return !error; }

    // The error as the library's lines show it: its message, then the detail in parentheses.
    std::string description() const {
        std::string text = error.message();
        if (!detail.empty()) {
            text += " (" + detail + ")";
        }
        return text;
    }
};

// A failed attempt with libcurl's code and the text of its error buffer (may be empty; a
// trailing newline is dropped, the detail is one line).
inline HttpResult transportFailure(int curlCode, std::string_view detail = {}) {
    while (!detail.empty() &&
           (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
        detail.remove_suffix(1);
    }
    HttpResult result;
    result.error = transportError(curlCode);
    result.detail.assign(detail);
    return result;
}

}  // namespace nimbrel
