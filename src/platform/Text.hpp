#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::text {

// The first `count` user-perceived characters (extended grapheme clusters) of a UTF-8 string,
// or the whole string when it has fewer. Invalid sequences count as one character each.
std::string firstGraphemes(std::string_view utf8, std::size_t count);

// The string with every invalid UTF-8 sequence replaced by U+FFFD; valid input is unchanged.
std::string toValidUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes) noexcept;

}  // namespace nimbrel::text
