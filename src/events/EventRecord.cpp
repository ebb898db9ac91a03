#include "events/EventRecord.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/Text.hpp"

namespace nimbrel::EventRecord {
namespace {

std::uint64_t get(const char* p, int bytes) noexcept {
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

// A JSON string of valid UTF-8 text: quotes, backslashes and control characters escaped.
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

void appendData(std::string& out, Reader& reader, std::uint32_t pairs) {
    out += '{';
    for (std::uint32_t i = 0; i < pairs; ++i) {
        std::string_view key;
        std::string_view value;
        reader.text(key);
        reader.text(value);
        if (i > 0) {
            out += ',';
        }
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    }
    out += '}';
}

void appendObject(std::string& out, std::string_view record, bool nameFirst) {
    Reader reader(record);
    Fields f;
    readHead(reader, f);
    std::string link = std::to_string((f.flags & kHasLinkId) ? f.linkId : 0);
    out += '{';
    if (nameFirst) {
        out += "\"event_name\":";
        appendJsonString(out, f.name);
        out += ",\"link_id\":";
        out += link;
    } else {
        out += "\"link_id\":";
        out += link;
        out += ",\"event_name\":";
        appendJsonString(out, f.name);
    }
    if (f.flags & kHasData) {
        out += ",\"event_data\":";
        appendData(out, reader, f.pairs);
    }
    out += '}';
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
    Reader reader(bytes.substr(0, size));
    Fields f;
    if (!readHead(reader, f) || (f.flags & ~(kHasLinkId | kHasData)) != 0 ||
        !std::isfinite(f.timestamp) || !text::isValidUtf8(f.name)) {
        return 0;
    }
    std::string_view previous;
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

std::string_view name(std::string_view record) noexcept {
    Reader reader(record);
    Fields f;
    readHead(reader, f);
    return f.name;
}

}  // namespace nimbrel::EventRecord
