#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::text {

// The first `count` user-perceived characters (extended grapheme clusters) of a UTF-8 string,
// or the whole string when it has fewer. Invalid sequences count as one character each.
std::string firstGraphemes(std::string_view utf8, std::size_t count);

// The string with every invalid UTF-8 sequence replaced by U+FFFD; valid input is unchanged.
//
// Who repairs what: text is made valid where it enters the library and is kept (an event's name
// and data when it is recorded, so stored records are always valid; the device's fields when
// they are read). A request body built from anything else (a short code, a path, link data) is
// repaired by the client as it is serialized (net::serializeBody), so every request is valid
// JSON. Lines are not repaired but escaped (escapeControls), so they show what arrived.
std::string toValidUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes) noexcept;

// The text with everything that could end, split or rewrite a console line made visible:
// "\r", "\n", "\t", other C0 controls and DEL as "\x1b", C1 controls, the line and
// paragraph separators and the bidirectional overrides and isolates as "\u2028", every byte
// of an invalid UTF-8 sequence as "\xff", and the backslash itself as "\\" (so that an
// escape can always be told from text that looks like one). Everything else is unchanged.
std::string escapeControls(std::string_view text);

}  // namespace nimbrel::text
