#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::url {

// The path components of a URL: "/" first for a path that begins with "/", then each segment
// with its percent escapes decoded. Nothing when the text is not a URL.
// Only the first `maxComponents` are kept (every segment is still checked), so that a hostile
// megabyte-long path costs no more memory than the components asked for.
std::optional<std::vector<std::string>> pathComponents(
    std::string_view url, std::size_t maxComponents = static_cast<std::size_t>(-1));

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // absent when the item has no "="
};

// The query items of a URL, percent escapes decoded and "+" kept as "+". Nothing when the text
// is not a URL; an empty list when it has no query.
// With `onlyNamed`, only items of exactly that name are kept, at most `maxItems` of them
// (every item is still checked).
std::optional<std::vector<QueryItem>> queryItems(
    std::string_view url, std::string_view onlyNamed = {},
    std::size_t maxItems = static_cast<std::size_t>(-1));

}  // namespace nimbrel::url
