// URLs over Boost.URL: a link's path components and query items.
#include "platform/Url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "platform/Text.hpp"

// Splitting follows what a phone OS's URL type gives an application, so that links behave the
// same here as there:
// - the text must parse as an RFC 3986 URI reference (absolute or relative); anything else,
//   including raw spaces, NUL bytes, bytes above 0x7F and broken "%" escapes, is not a URL;
// - path components: "/" first when the path is absolute, then each non-empty segment decoded.
//   Repeated slashes and a trailing slash add nothing. An encoded slash ("%2F") stays inside
//   its segment as "/", so it never splits a segment;
// - a path whose decoded bytes are not UTF-8 cannot be shown as text and gives no components;
// - query items: split on "&", name and value at the first "=", "+" kept as "+". A query whose
//   decoded bytes are not UTF-8 cannot be split at all.
// Every step is one pass over the text.

namespace nimbrel::url {
namespace {

std::optional<boost::urls::url_view> parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) {
        return std::nullopt;
    }
    return *parsed;
}

// Decodes one piece of an already parsed URL, or nothing when the bytes are not UTF-8.
std::optional<std::string> decode(std::string_view encoded) {
    auto pct = boost::urls::make_pct_string_view(encoded);
    if (!pct) {
        return std::nullopt;
    }
    std::string decoded = pct->decode();
    if (!text::isValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace

std::optional<std::vector<std::string>> pathComponents(std::string_view text,
                                                       std::size_t maxComponents) {
    auto parsed = parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    std::string_view path = parsed->encoded_path();
    std::vector<std::string> components;
    if (path.starts_with('/') && maxComponents > 0) {
        components.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            auto segment = decode(path.substr(start, end - start));
            if (!segment) {
                return std::vector<std::string>{};
            }
            if (components.size() < maxComponents) {
                components.push_back(std::move(*segment));
            }
        }
        start = end + 1;
    }
    return components;
}

std::optional<std::vector<QueryItem>> queryItems(std::string_view text, std::string_view onlyNamed,
                                                 std::size_t maxItems) {
    auto parsed = parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    std::vector<QueryItem> items;
    if (!parsed->has_query()) {
        return items;
    }
    std::string_view query = parsed->encoded_query();
    if (query.empty()) {
        return items;
    }
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        std::string_view piece = query.substr(start, end - start);
        std::size_t equals = piece.find('=');
        QueryItem item;
        auto name = decode(piece.substr(0, equals));
        if (!name) {
            return std::nullopt;
        }
        item.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = decode(piece.substr(equals + 1));
            if (!value) {
                return std::nullopt;
            }
            item.value = std::move(*value);
        }
        if (items.size() < maxItems && (onlyNamed.empty() || item.name == onlyNamed)) {
            items.push_back(std::move(item));
        }
        start = end + 1;
    }
    return items;
}

}  // namespace nimbrel::url
