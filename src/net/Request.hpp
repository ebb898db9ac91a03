#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace nimbrel::net {

// One post's request, built once: every attempt sends these very bytes.
struct Request {
    std::string url;
    std::string body;
};

// Whether `text` is a URL the client sends to: http or https, a host, a port from 1 to 65535 if
// one is given. Anything else fails at once with "유효하지 않은 URL" instead of after the retries.
bool isServiceURL(std::string_view text);

// Whether two absolute URLs share scheme, host and port (a missing port is the scheme's).
bool sameOrigin(std::string_view a, std::string_view b);

// The body as compact JSON; keys and strings that are not UTF-8 are sent with U+FFFD, so that
// the body is always valid JSON and never dropped.
std::string serializeBody(const boost::json::object& body);

// The header lines of every request of a client with this API key, in the order they are sent.
// The key loses its control bytes (but TAB), so that it cannot end the header line or start
// another one.
std::vector<std::string> headerLines(std::string_view apiKey, std::string_view userAgent);

}  // namespace nimbrel::net
