#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::url {

// The path components of a URL: "/" first for a path that begins with "/", then each segment
// with its percent escapes decoded. Nothing when the text is not a URL.
std::optional<std::vector<std::string>> pathComponents(std::string_view url);

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // absent when the item has no "="
};

// The query items of a URL, percent escapes decoded and "+" kept as "+". Nothing when the text
// is not a URL; an empty list when it has no query.
std::optional<std::vector<QueryItem>> queryItems(std::string_view url);

}  // namespace nimbrel::url
