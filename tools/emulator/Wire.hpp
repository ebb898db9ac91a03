#pragma once
// Reading requests and describing devices: the parts of the emulator that meet outside input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace nimbrel::emulator::detail {

/// Bodies above this are refused with 413 before they are read whole.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
/// Deeper JSON than this is refused; the library never nests more than three levels.
inline constexpr std::size_t kMaxJsonDepth = 32;

/// A request the emulator refuses with 400; what() is the message of the JSON error.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Parses a body that must be one JSON object (valid UTF-8, bounded depth). Throws BadRequest.
boost::json::object parseObject(std::string_view body);

// Typed members of a request object; each throws BadRequest naming the member.
std::string requireString(const boost::json::object& o, std::string_view key);
std::optional<std::string> optionalString(const boost::json::object& o, std::string_view key);
std::int64_t requireInteger(const boost::json::object& o, std::string_view key);
bool requireBool(const boost::json::object& o, std::string_view key);
const boost::json::object& requireObject(const boost::json::object& o, std::string_view key);
/// An optional object whose members must all be strings.
std::optional<boost::json::object> optionalStringMap(const boost::json::object& o,
                                                     std::string_view key);

/// "ko_KR", "ko-KR", "ko-KR,ko;q=0.9,en;q=0.8" all give "ko"; nothing usable gives "".
std::string primaryLanguage(std::string_view localeOrAcceptLanguage);
/// The comparison form of an OS name: "iOS", "IOS" and " ios " all give "ios" (case and
/// surrounding blanks never count), "iPhone OS" gives "ios", "Mac OS X" gives "macos".
std::string normaliseOs(std::string_view os);
/// The OS a browser's User-Agent names, in normalised form, or "" when it names none we know.
std::string osFromUserAgent(std::string_view userAgent);

std::string htmlEscape(std::string_view text);
/// `bytes` random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);
/// A random URL-safe short code of `length` letters and digits.
std::string randomCode(std::size_t length);

}  // namespace nimbrel::emulator::detail
