// What the emulator reads from outside: request bodies and their typed members, languages, OS
// names and User-Agents; and the random codes and the HTML escaping of its pages.
#include "emulator/Wire.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include <boost/json/parser.hpp>

namespace nimbrel::emulator::detail {
namespace {

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// Returns a pointer into the object, so it holds only while the object lives unchanged. A key
// present with a JSON null yields a non-null pointer to a null value: absent and null are
// different here.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// ASCII only: what the host program's C locale says about other letters must not change a
// match (a Turkish locale lowers 'I' differently).
char lower(char c) {
    // Bytes outside A to Z pass through as they are, which leaves UTF-8 sequences intact.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// One generator per thread, seeded on that thread's first call, so drawing numbers needs no lock.
std::mt19937_64& engine() {
    thread_local std::mt19937_64 e{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return e;
}

}  // namespace

boost::json::object parseObject(std::string_view body) {
    boost::json::parse_options options;
    // Bounds the nesting, so a body of endlessly opened brackets ends in a parse error.
    options.max_depth = kMaxJsonDepth;
    boost::json::parser parser({}, options);
    boost::system::error_code ec;
    // write() takes one whole document: truncated input and trailing bytes are errors.
    parser.write(body.data(), body.size(), ec);
    if (ec) {
        throw BadRequest("body is not valid JSON: " + ec.message());
    }
    auto value = parser.release();
    if (!value.is_object()) {
        throw BadRequest("body must be a JSON object");
    }
    // as_object() returns a reference into the local value; the move hands its contents to the
    // caller without a deep copy.
    return std::move(value.as_object());
}

// Only the type is checked: an empty string passes.
std::string requireString(const boost::json::object& o, std::string_view key) {
    auto* v = member(o, key);
    if (!v || !v->is_string()) {
        throw BadRequest(quoted(key) + " must be a string");
    }
    return std::string(v->as_string());
}

std::optional<std::string> optionalString(const boost::json::object& o, std::string_view key) {
    // Only a missing key counts as "not given". A key that is there with null or another wrong
    // type goes on to requireString and throws BadRequest.
    if (!member(o, key)) {
        return std::nullopt;
    }
    return requireString(o, key);
}

std::int64_t requireInteger(const boost::json::object& o, std::string_view key) {
    auto* v = member(o, key);
    // Tests the stored kind, not the numeric value: 5 passes, while 5.0 is parsed as a double and
    // refused.
    if (v && v->is_int64()) {
        return v->as_int64();
    }
    // Boost.JSON keeps integers above INT64_MAX as uint64; those do not fit a link id.
    throw BadRequest(quoted(key) + " must be an integer");
}

bool requireBool(const boost::json::object& o, std::string_view key) {
    auto* v = member(o, key);
    if (!v || !v->is_bool()) {
        throw BadRequest(quoted(key) + " must be a boolean");
    }
    return v->as_bool();
}

// The result refers into the object passed in, which must outlive it; do not call this on a
// temporary.
const boost::json::object& requireObject(const boost::json::object& o, std::string_view key) {
    auto* v = member(o, key);
    if (!v || !v->is_object()) {
        throw BadRequest(quoted(key) + " must be an object");
    }
    return v->as_object();
}

// An absent key gives nullopt, an empty object an empty map. One value that is not a string
// rejects the whole map. The result is a copy, independent of the request body.
std::optional<boost::json::object> optionalStringMap(const boost::json::object& o,
                                                     std::string_view key) {
    if (!member(o, key)) {
        return std::nullopt;
    }
    const auto& map = requireObject(o, key);
    for (const auto& item : map) {
        if (!item.value().is_string()) {
            throw BadRequest(quoted(key) + " must hold only string values");
        }
    }
    return map;
}

// Takes the first entry as listed and ignores q weights: "de-AT,en;q=0.9" is cut to "de-AT", then
// to "de". Without a separator the find gives npos and substr keeps the whole text.
std::string primaryLanguage(std::string_view text) {
    auto end = text.find_first_of(",;");
    auto tag = text.substr(0, end);
    while (!tag.empty() && tag.front() == ' ') {
        tag.remove_prefix(1);
    }
    auto subtag = tag.substr(0, tag.find_first_of("-_ "));
    // A wildcard or a subtag with digits or other signs counts as unknown and gives an empty
    // string. The cast is needed because isalpha is undefined for negative char values.
    if (subtag.empty() || subtag == "*" || !std::all_of(subtag.begin(), subtag.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) != 0;
        })) {
        return {};
    }
    return toLower(subtag);
}

// Folds spellings of one system into one name, so " iPadOS " becomes "ios". Unlisted names are
// still trimmed and lowercased, so they compare equal whatever their case.
std::string normaliseOs(std::string_view os) {
    while (!os.empty() && (os.front() == ' ' || os.front() == '\t')) {
        os.remove_prefix(1);
    }
    while (!os.empty() && (os.back() == ' ' || os.back() == '\t')) {
        os.remove_suffix(1);
    }
    auto s = toLower(os);
    if (s == "iphone os" || s == "ipados") {
        return "ios";
    }
    if (s == "mac os x" || s == "macos" || s == "osx") {
        return "macos";
    }
    return s;
}

// Returns the same names as normaliseOs for iOS and macOS, so that the two results can be
// compared; empty when no word is found.
std::string osFromUserAgent(std::string_view userAgent) {
    auto ua = toLower(userAgent);
    auto has = [&](std::string_view word) { return ua.find(word) != std::string::npos; };
    // Order matters: iPhone agents also say "like Mac OS X", Android ones say "Linux".
    if (has("iphone") || has("ipad") || has("ipod") || has(" ios")) {
        return "ios";
    }
    if (has("android")) {
        return "android";
    }
    if (has("windows")) {
        return "windows";
    }
    if (has("mac os x") || has("macintosh")) {
        return "macos";
    }
    if (has("linux")) {
        return "linux";
    }
    return {};
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<b>"
// becomes "&lt;b&gt;". Text that is already escaped gets escaped a second time, so call it once
// per value. With both quote signs covered, the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The argument counts bytes, not characters: 4 gives 8 hex digits, each drawn from 4 random bits.
std::string randomHex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uniform_int_distribution<int> nibble(0, 15);
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes * 2; ++i) {
        out += kDigits[nibble(engine())];
    }
    return out;
}

std::string randomCode(std::size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive. sizeof counts the closing NUL, so 62 characters give 63, and
    // minus 2 is 61, the index of the last one, '9'.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kAlphabet) - 2);
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        out += kAlphabet[pick(engine())];
    }
    return out;
}

}  // namespace nimbrel::emulator::detail
