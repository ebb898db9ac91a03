#include "platform/Text.hpp"

#include <utf8proc.h>

namespace nimbrel::text {
namespace {

// Decodes one code point at `pos`; returns its length in bytes, or -1 for an invalid sequence.
utf8proc_ssize_t decode(std::string_view s, std::size_t pos, utf8proc_int32_t& cp) {
    auto rest = static_cast<utf8proc_ssize_t>(s.size() - pos);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos);
    utf8proc_ssize_t n = utf8proc_iterate(p, rest, &cp);
    return n > 0 ? n : -1;
}

}  // namespace

std::string firstGraphemes(std::string_view utf8, std::size_t count) {
    if (count == 0) {
        return {};
    }
    std::size_t clusters = 0;
    std::size_t pos = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (pos < utf8.size()) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = decode(utf8, pos, cp);
        bool breakBefore = true;
        if (n < 0) {
            // A stray byte is a character of its own and resets the segmentation state.
            n = 1;
            previous = -1;
            state = 0;
        } else {
            if (previous >= 0) {
                breakBefore = utf8proc_grapheme_break_stateful(previous, cp, &state);
            }
            previous = cp;
        }
        if (breakBefore) {
            if (clusters == count) {
                return std::string(utf8.substr(0, pos));
            }
            ++clusters;
        }
        pos += static_cast<std::size_t>(n);
    }
    return std::string(utf8);
}

std::string toValidUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = decode(bytes, pos, cp);
        if (n < 0) {
            out.append("\xEF\xBF\xBD");
            ++pos;
        } else {
            out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
            pos += static_cast<std::size_t>(n);
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = decode(bytes, pos, cp);
        if (n < 0) {
            return false;
        }
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace nimbrel::text
