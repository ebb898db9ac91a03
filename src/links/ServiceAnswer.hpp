#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "net/NetworkClient.hpp"
#include "nimbrel/DeepLinkData.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Reading the service's answers the one way every caller reads them.
namespace ServiceAnswer {

// Deepest nesting accepted in an answer; deeper input is refused, not recursed into.
inline constexpr std::size_t kMaxDepth = 64;

// Parses answer bytes as JSON whose top level is an object or an array. Sets `error` (a
// Boost.JSON error, or a "not an object or array" error) and returns nothing otherwise.
std::optional<boost::json::value> parse(std::string_view bytes, std::error_code& error);

// The link record of a parsed answer: "matched" true (or 1), a string "deeplink_path", and
// "deeplink_data" as text parameters. The short code is not read here. Nothing for no match.
struct LinkAnswer {
    std::string path;
    std::map<std::string, std::string> params;
};
std::optional<LinkAnswer> readLink(const boost::json::value& answer);

// A link question to the service: posts `body` to `path` and reads the answer with readLink().
// A failed post, or an answer that is not JSON, writes one error line, `failurePrefix` followed
// by the error's description, and gives nothing. An answer that was read gives a reply, whose
// `link` is empty when the answer holds no match.
struct LinkReply {
    boost::json::value answer;
    std::optional<LinkAnswer> link;
};
Task<std::optional<LinkReply>> requestLink(std::shared_ptr<NetworkClient> client, std::string path,
                                           boost::json::object body, std::string failurePrefix);

// How requestLink() reads a post's result, for a caller of the client's callback form.
std::optional<LinkReply> readReply(const HttpResult& result, std::string_view failurePrefix);

// A JSON value as parameter text: a string unchanged, a number in its shortest decimal form
// ("42", "2.5"), booleans "1" and "0", anything else its compact JSON text.
std::string parameterText(const boost::json::value& value);

}  // namespace ServiceAnswer
}  // namespace nimbrel
