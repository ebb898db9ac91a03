// Text over utf8proc: UTF-8 checked and repaired, what could break a console line made
// visible, and a text's first grapheme clusters.
#include "platform/Text.hpp"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace nimbrel::text {
namespace {

// Decodes one code point at `pos`; returns its length in bytes, or -1 for an invalid sequence.
utf8proc_ssize_t decode(std::string_view s, std::size_t pos, utf8proc_int32_t& cp) {
    auto rest = static_cast<utf8proc_ssize_t>(s.size() - pos);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos);
    utf8proc_ssize_t n = utf8proc_iterate(p, rest, &cp);
    // Zero, the result for an empty rest, is folded into the error case, so a caller that steps by
    // a positive result cannot stall.
    return n > 0 ? n : -1;
}

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase hex digits, high half first: byte 0x1B becomes \x1b.
void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// Code points above ASCII that a terminal or log viewer may take as a line break or as an
// instruction to reorder what follows.
bool isHiddenControl(utf8proc_int32_t cp) noexcept {
    return (cp >= 0x80 && cp <= 0x9F)          // C1 controls, NEL (U+0085) among them
           || cp == 0x2028 || cp == 0x2029     // line and paragraph separators
           || (cp >= 0x202A && cp <= 0x202E)   // bidirectional embeddings and overrides
           || (cp >= 0x2066 && cp <= 0x2069);  // bidirectional isolates
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            switch (c) {
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    // Printable ASCII falls through to the plain copy; what remains below 0x20,
                    // and DEL, has no short form here.
                    if (c < 0x20 || c == 0x7F) {
                        appendByteEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = decode(text, pos, cp);
        if (n < 0) {
            // Only the byte at this position is escaped, and decoding starts again at the next
            // one. A text ending in the cut-off sequence E2 82 therefore shows \xe2\x82.
            appendByteEscape(out, c);
            ++pos;
            continue;
        }
        if (isHiddenControl(cp)) {
            out += "\\u";
            // Four digits are enough because the highest code point treated as hidden is U+2069.
            // For U+2028 the shifts 12, 8, 4 and 0 give 2, 0, 2 and 8.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[(cp >> shift) & 0xF];
            }
        } else {
            out.append(text.substr(pos, static_cast<std::size_t>(n)));
        }
        pos += static_cast<std::size_t>(n);
    }
    return out;
}

std::string firstGraphemes(std::string_view utf8, std::size_t count) {
    if (count == 0) {
        return {};
    }
    // Clusters are counted as they begin, so the cut falls where cluster count + 1 would start.
    // With count 1 and "e", U+0301, "x", the accent joins the "e", then "x" opens a second cluster
    // at byte 3 and the first three bytes are returned.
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
            // With no previous code point, the next valid one begins a new cluster without
            // consulting the break rules, so a combining mark cannot attach to a stray byte.
            previous = -1;
            state = 0;
        } else {
            if (previous >= 0) {
                // The state carries context between calls, which longer clusters such as flag
                // pairs and joined emoji need, so code points must be passed in order.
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
    // Each replaced byte grows to three, so the spare eight bytes cover four replacements before
    // the string may have to grow.
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = decode(bytes, pos, cp);
        if (n < 0) {
            // One U+FFFD stands for each rejected byte, not for a whole broken sequence: a
            // trailing E2 82 yields two.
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
        // Eight ASCII bytes at a time: every event's name and values pass through here.
        while (pos + 8 <= bytes.size()) {
            // Copying into the word avoids an unaligned read. The mask tests the top bit of each
            // byte, so byte order does not matter.
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        // The fast loop may have used up the text exactly; without this check the next read would
        // be past its end.
        if (pos >= bytes.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(bytes[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        // Reached only at a non-ASCII byte. After a valid sequence the outer loop tries the
        // eight-byte steps again.
        utf8proc_ssize_t n = decode(bytes, pos, cp);
        if (n < 0) {
            return false;
        }
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace nimbrel::text
