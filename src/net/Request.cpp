// A post's request (net/Request.hpp): the URL check, the body as compact JSON with invalid
// UTF-8 repaired, and the header lines.
#include "net/Request.hpp"

#include <cstdint>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "platform/Text.hpp"

namespace json = boost::json;

namespace nimbrel::net {

namespace {

// Checks and builds the parts of a post before libcurl sees them. A URL is accepted or refused by
// its parsed scheme, host and port. A body is first walked by isValidUtf8Everywhere, and only a
// failure there has the tree rebuilt through validUtf8. The functions share no state and leave
// their arguments unchanged.
std::string headerValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned byte matters: where char is signed, bytes from 0x80 up would be negative
        // and fail the 0x20 test, losing non-ASCII text. A key "ab\r\ncd" becomes "abcd", so it
        // stays on its one line.
        if (byte == '\t' || (byte >= 0x20 && byte != 0x7f)) {
            out.push_back(c);
        }
    }
    return out;
}

json::value validUtf8(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string: {
            const json::string& s = value.get_string();
            return json::value(text::toValidUtf8(std::string_view(s.data(), s.size())));
        }
        case json::kind::array: {
            json::array out;
            out.reserve(value.get_array().size());
            for (const auto& element : value.get_array()) {
                out.push_back(validUtf8(element));
            }
            return out;
        }
        case json::kind::object: {
            json::object out;
            out.reserve(value.get_object().size());
            for (const auto& member : value.get_object()) {
                // Two different keys may become equal once repaired; the later member's value then
                // replaces the earlier one.
                out.insert_or_assign(text::toValidUtf8(member.key()), validUtf8(member.value()));
            }
            return out;
        }
        default:
            return value;
    }
}

bool isValidUtf8Everywhere(const json::value& value);

bool isValidUtf8Everywhere(const json::object& object) {
    for (const auto& member : object) {
        if (!text::isValidUtf8(member.key()) || !isValidUtf8Everywhere(member.value())) {
            return false;
        }
    }
    return true;
}

bool isValidUtf8Everywhere(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string: {
            const json::string& s = value.get_string();
            return text::isValidUtf8(std::string_view(s.data(), s.size()));
        }
        case json::kind::array:
            for (const auto& element : value.get_array()) {
                if (!isValidUtf8Everywhere(element)) {
                    return false;
                }
            }
            return true;
        case json::kind::object:
            return isValidUtf8Everywhere(value.get_object());
        default:
            return true;
    }
}

}  // namespace

bool isServiceURL(std::string_view text) {
    // parse_uri needs a scheme, so a relative "/v1/links" fails here. The result is a view into
    // `text`, not a copy.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return false;
    }
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return false;
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return false;
    }
    // A port that is not a number from 1 to 65535 would only be refused later by libcurl,
    // after the retries.
    if (parsed->has_port()) {
        unsigned long number = 0;
        // Testing after each digit keeps a long port from overflowing: "65536" goes 6, 65, 655,
        // 6553, 65536 and is refused at the last step. Port 0, or one without digits, leaves the
        // number at 0 and is refused below.
        for (char c : parsed->port()) {
            number = number * 10 + static_cast<unsigned long>(c - '0');  // digits only
            if (number > 65535) {
                return false;
            }
        }
        if (number == 0) {
            return false;
        }
    }
    return true;
}

bool sameOrigin(std::string_view a, std::string_view b) {
    auto ua = boost::urls::parse_uri(a);
    auto ub = boost::urls::parse_uri(b);
    if (!ua || !ub) {
        return false;
    }
    auto port = [](const boost::urls::url_view& u) -> std::uint16_t {
        if (u.has_port()) {
            return u.port_number();
        }
        return u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
    };
    return ua->scheme_id() == ub->scheme_id() && !ua->encoded_host().empty() &&
           ua->encoded_host() == ub->encoded_host() && port(*ua) == port(*ub);
}

std::string serializeBody(const json::object& body) {
    // The repaired copy is only made when something needs repairing.
    if (isValidUtf8Everywhere(body)) {
        return json::serialize(body);
    }
    json::object repaired;
    repaired.reserve(body.size());
    for (const auto& member : body) {
        repaired.insert_or_assign(text::toValidUtf8(member.key()), validUtf8(member.value()));
    }
    return json::serialize(repaired);
}

std::vector<std::string> headerLines(std::string_view apiKey, std::string_view userAgent) {
    // Cleaned before the empty test below, so a key made only of control bytes counts as empty
    // too. The user agent is not filtered; the caller must pass one without line breaks.
    const std::string key = headerValue(apiKey);
    return {
        // libcurl drops a "Name:" line with nothing after the colon; "Name;" sends it empty.
        key.empty() ? std::string("X-API-Key;") : "X-API-Key: " + key,
        "Content-Type: application/json",
        "User-Agent: " + std::string(userAgent),
        // Empty entries remove the headers libcurl would add on its own.
        "Accept:",
        "Expect:",
    };
}

}  // namespace nimbrel::net
