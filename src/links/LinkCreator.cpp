// LinkCreator: a short link created through "/api/links": the answer's "shortUrl", or the
// error as the application receives it.
#include "links/LinkCreator.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "links/ServiceAnswer.hpp"
#include "net/Request.hpp"
#include "nimbrel/Errors.hpp"

namespace nimbrel::LinkCreator {

Task<Created> create(std::shared_ptr<NetworkClient> client, std::string path,
                     std::optional<StringMap> data, std::optional<std::string> campaign) {
    boost::json::object body;
    body["deeplinkPath"] = std::move(path);
    if (data) {
        boost::json::object fields;
        for (auto& [key, value] : *data) {
            fields[key] = std::move(value);
        }
        body["deeplinkData"] = std::move(fields);
    }
    if (campaign) {
        body["campaign"] = std::move(*campaign);
    }
    // Resumed on the network thread: reading the answer is all that follows.
    HttpResult result = co_await client->post("/api/links", net::serializeBody(body));
    if (!result) {
        const bool answered = result.error == NetworkError::serverError;
        co_return Created{{}, result.error, answered ? result.status : 0, std::move(result.detail)};
    }
    std::error_code parseError;
    auto answer = ServiceAnswer::parse(result.body, parseError);
    if (!answer) {
        co_return Created{{}, parseError, 0, {}};
    }
    const auto* object = answer->if_object();
    const auto* shortUrl = object ? object->if_contains("shortUrl") : nullptr;
    if (!shortUrl || !shortUrl->is_string()) {
        co_return Created{{}, CreateLinkError::invalidResponse, 0, {}};
    }
    co_return Created{std::string(shortUrl->get_string()), {}, 0, {}};
}

}  // namespace nimbrel::LinkCreator
