// EventRecord: an event encoded into its binary record, a stored record checked and decoded,
// and the request bodies' JSON forms written straight from records.
#include "events/EventRecord.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/Text.hpp"

namespace nimbrel::EventRecord {
namespace {

// A little-endian integer of `bytes` bytes (4 or 8): one load where the host is little-endian.
std::uint64_t get(const char* p, int bytes) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (bytes == 4) {
            std::uint32_t v = 0;
            std::memcpy(&v, p, 4);
            return v;
        }
        std::uint64_t v = 0;
        std::memcpy(&v, p, 8);
        return v;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

// Walks a record that validate() accepted, or checks one while walking it.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool take(std::size_t n, const char*& at) noexcept {
        // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a
        // huge size. A refused take leaves both the position and `at` as they were.
        if (bytes_.size() - pos_ < n) {
            return false;
        }
        at = bytes_.data() + pos_;
        pos_ += n;
        return true;
    }
    bool u32(std::uint32_t& v) noexcept {
        const char* at = nullptr;
        if (!take(4, at)) {
            return false;
        }
        v = static_cast<std::uint32_t>(get(at, 4));
        return true;
    }
    bool u64(std::uint64_t& v) noexcept {
        const char* at = nullptr;
        if (!take(8, at)) {
            return false;
        }
        v = get(at, 8);
        return true;
    }
    // The view points into the record's own bytes and is valid only as long as they are. When the
    // size was read but the text is cut short, the position has already moved past the size.
    bool text(std::string_view& v) noexcept {
        std::uint32_t size = 0;
        const char* at = nullptr;
        if (!u32(size) || !take(size, at)) {
            return false;
        }
        v = std::string_view(at, size);
        return true;
    }
    std::size_t position() const noexcept { return pos_; }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// The defaults stand for the parts a record's flags leave out: without kHasLinkId linkId stays 0,
// without kHasData pairs stays 0 and the pair loops do nothing.
struct Fields {
    std::uint8_t flags = 0;
    double timestamp = 0;
    std::int64_t linkId = 0;
    std::string_view name;
    std::uint32_t pairs = 0;
};

// Reads the fixed part; `reader` is then at the first pair.
bool readHead(Reader& reader, Fields& f) noexcept {
    std::uint32_t size = 0;
    const char* flags = nullptr;
    std::uint64_t ts = 0;
    // The record size is only stepped over here; validate() compares it with the bytes itself.
    if (!reader.u32(size) || !reader.take(1, flags) || !reader.u64(ts)) {
        return false;
    }
    f.flags = static_cast<std::uint8_t>(*flags);
    f.timestamp = std::bit_cast<double>(ts);
    if (f.flags & kHasLinkId) {
        std::uint64_t id = 0;
        if (!reader.u64(id)) {
            return false;
        }
        f.linkId = static_cast<std::int64_t>(id);
    }
    if (!reader.text(f.name)) {
        return false;
    }
    if (f.flags & kHasData) {
        return reader.u32(f.pairs);
    }
    return true;
}

// The JSON is written through a pointer into room made for the worst case: every text byte
// escaped as \u00XX (6 bytes for 1, and each text's 4-byte length covers its quotes and
// separator) plus the fixed words and the largest link id. Requests are built of these, one
// per event, and a character at a time into a std::string cost more than the rest of the body.
constexpr std::size_t kFixedJsonBytes = 64;

// A record of 17 bytes, the smallest, gets 17 * 6 + 64 = 166 bytes of room.
std::size_t worstJsonSize(std::string_view record) noexcept {
    return record.size() * 6 + kFixedJsonBytes;
}

char* put(char* p, std::string_view text) noexcept {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// Bytes that a JSON string does not hold as they are: control characters, quote, backslash.
constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (std::size_t c = 0; c < 0x20; ++c) {
        escaped[c] = true;
    }
    escaped['"'] = true;
    escaped['\\'] = true;
    return escaped;
}();

// Whether one of the eight bytes of `word` is one of those (a byte below 0x20, or equal to the
// quote or the backslash: the usual tests for a byte below a value or equal to zero).
constexpr bool anyEscaped(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           kHighs;
}

// A JSON string of valid UTF-8 text: quotes, backslashes and control characters escaped.
// Text with none of them, nearly all, is found so eight bytes at a time and copied whole.
char* putJsonString(char* p, std::string_view text) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    std::size_t first = 0;  // the first byte to escape, if any
    for (; first + 8 <= text.size(); first += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + first, 8);
        if (anyEscaped(word)) {
            break;
        }
    }
    while (first < text.size() && !kEscaped[static_cast<unsigned char>(text[first])]) {
        ++first;
    }
    if (first == text.size()) {
        p = put(p, text);
        *p++ = '"';
        return p;
    }
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        p = put(p, text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                p = put(p, "\\\"");
                break;
            case '\\':
                p = put(p, "\\\\");
                break;
            case '\n':
                p = put(p, "\\n");
                break;
            case '\r':
                p = put(p, "\\r");
                break;
            case '\t':
                p = put(p, "\\t");
                break;
            default:
                p = put(p, "\\u00");
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xf];
        }
    }
    p = put(p, text.substr(plain));
    *p++ = '"';
    return p;
}

char* putData(char* p, Reader& reader, std::uint32_t pairs) noexcept {
    *p++ = '{';
    for (std::uint32_t i = 0; i < pairs; ++i) {
        std::string_view key;
        std::string_view value;
        if (!reader.text(key) || !reader.text(value)) {
            break;  // only a record validate() refused ends early: never past its own bytes
        }
        // Written only once the pair has been read, so stopping early leaves no trailing comma.
        if (i > 0) {
            *p++ = ',';
        }
        p = putJsonString(p, key);
        *p++ = ':';
        p = putJsonString(p, value);
    }
    *p++ = '}';
    return p;
}

// `p` has room for worstJsonSize(record).
char* putObject(char* p, std::string_view record, bool nameFirst) noexcept {
    Reader reader(record);
    Fields f;
    readHead(reader, f);
    char link[24];
    // An event without a link id is sent with 0. The longest 64-bit value takes 20 characters with
    // its sign, so 24 suffice and the conversion cannot fail.
    const auto id = std::to_chars(link, link + sizeof link, (f.flags & kHasLinkId) ? f.linkId : 0);
    const std::string_view linkText(link, static_cast<std::size_t>(id.ptr - link));
    *p++ = '{';
    if (nameFirst) {
        p = put(p, "\"event_name\":");
        p = putJsonString(p, f.name);
        p = put(p, ",\"link_id\":");
        p = put(p, linkText);
    } else {
        p = put(p, "\"link_id\":");
        p = put(p, linkText);
        p = put(p, ",\"event_name\":");
        p = putJsonString(p, f.name);
    }
    if (f.flags & kHasData) {
        p = put(p, ",\"event_data\":");
        p = putData(p, reader, f.pairs);
    }
    *p++ = '}';
    return p;
}

void appendObject(std::string& out, std::string_view record, bool nameFirst) {
    constexpr std::size_t kOnStack = 2048;
    // Records of up to 330 bytes (330 * 6 + 64 = 2044) are built on the stack; from 331 on (2050)
    // the text is written directly into `out`.
    const std::size_t worst = worstJsonSize(record);
    if (worst <= kOnStack) {
        char buffer[kOnStack];
        char* end = putObject(buffer, record, nameFirst);
        out.append(buffer, static_cast<std::size_t>(end - buffer));
        return;
    }
    const std::size_t start = out.size();
    // Growing may move the string, so its data pointer is taken afterwards and `record` must not
    // point into `out`. The second resize cuts off the unused room.
    out.resize(start + worst);
    char* end = putObject(out.data() + start, record, nameFirst);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void appendDictionaryJson(std::string& out, std::string_view record) {
    appendObject(out, record, true);
}

void appendBatchItemJson(std::string& out, std::string_view record) {
    appendObject(out, record, false);
}

std::string encode(const EventPayload& event) {
    const StringMap* data = event.eventData ? &*event.eventData : nullptr;
    std::string out(encodedSize(event.eventName, event.linkId.has_value(), data), '\0');
    encodeInto(out.data(), event.eventName, event.linkId, data, event.timestamp);
    return out;
}

std::size_t validate(std::string_view bytes) noexcept {
    if (bytes.size() < kFixedSize) {
        return 0;
    }
    const std::size_t size = get(bytes.data(), 4);
    if (size < kFixedSize || size > bytes.size()) {
        return 0;
    }
    // The reader sees only the claimed size, so a text cannot run on into the next record; bytes
    // after it are ignored.
    Reader reader(bytes.substr(0, size));
    Fields f;
    // Unknown flag bits are refused too, since they could announce parts this reader would
    // misplace.
    if (!readHead(reader, f) || (f.flags & ~(kHasLinkId | kHasData)) != 0 ||
        !std::isfinite(f.timestamp) || !text::isValidUtf8(f.name)) {
        return 0;
    }
    std::string_view previous;
    // A false pair count cannot make this run long: each pair needs at least 8 bytes, and the
    // first failed read ends it. The test of i lets the first key be empty, which would otherwise
    // equal the initial `previous`.
    for (std::uint32_t i = 0; i < f.pairs; ++i) {
        std::string_view key;
        std::string_view value;
        // Keys in strictly ascending order, as a map writes them: one record, one meaning.
        if (!reader.text(key) || !reader.text(value) || (i > 0 && key <= previous) ||
            !text::isValidUtf8(key) || !text::isValidUtf8(value)) {
            return 0;
        }
        previous = key;
    }
    // Bytes left over inside the claimed size make the record invalid as well.
    return reader.position() == size ? size : 0;
}

EventPayload decode(std::string_view record) {
    Reader reader(record);
    Fields f;
    readHead(reader, f);
    EventPayload event;
    if (f.flags & kHasLinkId) {
        event.linkId = f.linkId;
    }
    event.eventName = std::string(f.name);
    // Data with no pairs gives an empty map, not an absent one, so encoding the event again keeps
    // its data flag.
    if (f.flags & kHasData) {
        StringMap data;
        for (std::uint32_t i = 0; i < f.pairs; ++i) {
            std::string_view key;
            std::string_view value;
            reader.text(key);
            reader.text(value);
            data.insert_or_assign(std::string(key), std::string(value));
        }
        event.eventData = std::move(data);
    }
    event.timestamp = f.timestamp;
    return event;
}

// The result points into `record`, so it must not outlive that buffer.
std::string_view name(std::string_view record) noexcept {
    Reader reader(record);
    Fields f;
    readHead(reader, f);
    return f.name;
}

}  // namespace nimbrel::EventRecord
