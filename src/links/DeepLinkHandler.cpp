// DeepLinkHandler: the short code taken from a link's path (/c/<short code>), and its
// resolution through "/v1/resolve".
#include "links/DeepLinkHandler.hpp"

#include <utility>

#include "links/ServiceAnswer.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Url.hpp"

namespace nimbrel::DeepLinkHandler {

// For a path /c/ab12/x the components begin "/", "c", "ab12", and the third is returned.
std::optional<std::string> parseShortCode(std::string_view url) {
    auto components = url::pathComponents(url, 3);
    // "/", "c", <code>, and anything after the code is the app's business.
    if (!components || components->size() < 3 || (*components)[1] != "c") {
        return std::nullopt;
    }
    return std::move((*components)[2]);
}

void resolve(std::string shortCode, const std::shared_ptr<NetworkClient>& client, LinkDone done,
             std::function<void()> first) {
    boost::json::object body;
    // Copied, not moved: the handler below still needs the code for the record.
    body["short_code"] = shortCode;
    client->post("/v1/resolve", std::move(body),
                 [shortCode = std::move(shortCode), done = std::move(done),
                  first = std::move(first)](HttpResult result) {
                     // An empty std::function would throw when called.
                     if (first) {
                         first();
                     }
                     auto reply = ServiceAnswer::readReply(result, "딥링크 데이터 조회 실패: ");
                     // A failed request and an answer without a link end alike, and the return
                     // keeps `done` to one call.
                     if (!reply || !reply->link) {
                         done(std::nullopt);
                         return;
                     }
                     // The record carries the code that was asked for, never the answer's.
                     done(DeepLinkData(std::move(reply->link->path), std::move(reply->link->params),
                                       std::move(shortCode)));
                 });
}

}  // namespace nimbrel::DeepLinkHandler
