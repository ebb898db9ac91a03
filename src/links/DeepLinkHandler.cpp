#include "links/DeepLinkHandler.hpp"

#include <utility>

#include "links/ServiceAnswer.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Url.hpp"

namespace nimbrel::DeepLinkHandler {

std::optional<std::string> parseShortCode(std::string_view url) {
    auto components = url::pathComponents(url, 3);
    // "/", "c", <code>, and anything after the code is the app's business.
    if (!components || components->size() < 3 || (*components)[1] != "c") {
        return std::nullopt;
    }
    return std::move((*components)[2]);
}

Task<std::optional<DeepLinkData>> fetchLinkData(std::string shortCode,
                                                std::shared_ptr<NetworkClient> client) {
    boost::json::object body;
    body["short_code"] = shortCode;
    auto reply = co_await ServiceAnswer::requestLink(std::move(client), "/v1/resolve",
                                                     std::move(body), "딥링크 데이터 조회 실패: ");
    if (!reply || !reply->link) {
        co_return std::nullopt;
    }
    // The record carries the code that was asked for, never one from the answer.
    co_return DeepLinkData(std::move(reply->link->path), std::move(reply->link->params),
                           std::move(shortCode));
}

}  // namespace nimbrel::DeepLinkHandler
