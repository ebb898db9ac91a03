#include "links/DeferredDeepLinkMatcher.hpp"

#include <utility>

#include "links/ServiceAnswer.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace nimbrel {

Task<std::optional<DeepLinkData>> DeferredDeepLinkMatcher::match(
    std::optional<std::string> fp) const {
    static constexpr std::string_view kFailure = "디퍼드 매칭 실패: ";
    boost::json::object body;
    body["device_info"] = deviceInfo.toDictionary();
    body["is_first_launch"] = true;
    if (fp) {
        body["fp"] = *fp;  // whole, also when empty; absent means no fp at all
    }
    std::string shown = fp ? text::toValidUtf8(text::firstGraphemes(*fp, 16)) : "없음";
    NimbrelLog::info("[디퍼드] POST /v1/open 요청 (fp: " + shown + ")");

    HttpResult result = co_await client->post("/v1/open", std::move(body));
    if (!result) {
        NimbrelLog::error(std::string(kFailure) + result.error.message());
        co_return std::nullopt;
    }
    std::error_code parseError;
    auto answer = ServiceAnswer::parse(result.body, parseError);
    if (!answer) {
        NimbrelLog::error(std::string(kFailure) + parseError.message());
        co_return std::nullopt;
    }
    auto link = ServiceAnswer::readLink(*answer);
    if (!link) {
        co_return std::nullopt;
    }
    std::optional<std::string> clickId;
    if (const auto* id = answer->as_object().if_contains("link_click_id"); id && id->is_string()) {
        clickId = std::string(id->get_string());
    }
    co_return DeepLinkData(std::move(link->path), std::move(link->params), std::move(clickId));
}

}  // namespace nimbrel
