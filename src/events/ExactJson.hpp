#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

namespace nimbrel {

// A JSON reader whose numbers with a fraction or exponent come back as the double nearest to
// their text. Boost.JSON's own parser (1.81) may be one unit in the last place off, which
// would change a stored timestamp on every save and load; this one reads those numbers with
// std::from_chars. Otherwise it behaves as boost::json::parse with default options (strict
// JSON, valid UTF-8 only) plus a nesting limit.
struct ExactJson {
    static constexpr std::size_t kDefaultMaxDepth = 16;

    // The value, or nothing with `error` set (not JSON, too deep, trailing bytes).
    static std::optional<boost::json::value> parse(std::string_view text, std::error_code& error,
                                                   std::size_t maxDepth = kDefaultMaxDepth);
};

}  // namespace nimbrel
