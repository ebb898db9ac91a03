// ServiceAnswer: the service's answers parsed, a link record read out of one, a JSON value as
// parameter text, and the link question that posts and reads the answer.
#include "links/ServiceAnswer.hpp"

#include "net/Request.hpp"
#include "platform/NimbrelLog.hpp"

#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

namespace nimbrel::ServiceAnswer {
namespace {

// Boost.JSON reports malformed text itself; the one failure it cannot know about is a valid
// JSON text whose top level is a string, number, boolean or null, which answers never are.
class AnswerCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.json"; }
    std::string message(int) const override { return "JSON 최상위 값이 객체나 배열이 아닙니다"; }
};

const std::error_category& answerCategory() noexcept {
    // Never destroyed: library threads may still use it while the process exits.
    static const auto* category = new AnswerCategory;
    return *category;
}

// "matched" is a boolean, but a service may send it as the number 1 (or 0).
bool isMatch(const boost::json::value& matched) {
    switch (matched.kind()) {
        case boost::json::kind::bool_:
            return matched.get_bool();
        case boost::json::kind::int64:
            return matched.get_int64() == 1;
        case boost::json::kind::uint64:
            return matched.get_uint64() == 1;
        case boost::json::kind::double_:
            return matched.get_double() == 1.0;
        default:
            return false;
    }
}

template <typename Number>
std::string decimal(Number number) {
    // 32 bytes hold any int64, uint64 or shortest double.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc{}) {
        return {};
    }
    return std::string(buffer, end);
}

}  // namespace

std::optional<boost::json::value> parse(std::string_view bytes, std::error_code& error) {
    error.clear();
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::error_code jsonError;
    boost::json::value value = boost::json::parse(bytes, jsonError, {}, options);
    if (jsonError) {
        error = jsonError;
        return std::nullopt;
    }
    if (!value.is_object() && !value.is_array()) {
        error = std::error_code(1, answerCategory());
        return std::nullopt;
    }
    return value;
}

std::optional<LinkAnswer> readLink(const boost::json::value& answer) {
    const auto* object = answer.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const auto* matched = object->if_contains("matched");
    if (matched == nullptr || !isMatch(*matched)) {
        return std::nullopt;
    }
    const auto* path = object->if_contains("deeplink_path");
    if (path == nullptr || !path->is_string()) {
        return std::nullopt;
    }
    LinkAnswer link;
    link.path = std::string(path->get_string());
    if (const auto* data = object->if_contains("deeplink_data")) {
        if (const auto* members = data->if_object()) {
            for (const auto& member : *members) {
                link.params[std::string(member.key())] = parameterText(member.value());
            }
        }
    }
    return link;
}

std::string parameterText(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string:
            return std::string(value.get_string());
        case boost::json::kind::int64:
            return decimal(value.get_int64());
        case boost::json::kind::uint64:
            return decimal(value.get_uint64());
        case boost::json::kind::double_:
            // Shortest text that reads back as the same double: 2.5, 100, 1e+21.
            return decimal(value.get_double());
        case boost::json::kind::bool_:
            return value.get_bool() ? "1" : "0";
        default:
            // null, arrays and objects: their compact JSON text ("null", "[1,2]").
            return boost::json::serialize(value);
    }
}

std::optional<LinkReply> readReply(const HttpResult& result, std::string_view failurePrefix) {
    if (!result) {
        NimbrelLog::error(std::string(failurePrefix) + result.description());
        return std::nullopt;
    }
    std::error_code parseError;
    auto answer = parse(result.body, parseError);
    if (!answer) {
        NimbrelLog::error(std::string(failurePrefix) + parseError.message());
        return std::nullopt;
    }
    auto link = readLink(*answer);
    return LinkReply{std::move(*answer), std::move(link)};
}

Task<std::optional<LinkReply>> requestLink(std::shared_ptr<NetworkClient> client, std::string path,
                                           boost::json::object body, std::string failurePrefix) {
    // Resumed on the network thread: reading the answer is all that follows.
    HttpResult result = co_await client->post(std::move(path), net::serializeBody(body));
    co_return readReply(result, failurePrefix);
}

}  // namespace nimbrel::ServiceAnswer
