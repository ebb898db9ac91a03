// DeferredDeepLinkMatcher: the "/v1/open" request (the device, the first-launch mark, the fp)
// and what its answer gives.
#include "links/DeferredDeepLinkMatcher.hpp"

#include <utility>

#include "links/ServiceAnswer.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace nimbrel {

Task<DeferredDeepLinkMatcher::Outcome> DeferredDeepLinkMatcher::match(
    std::optional<std::string> fp) const {
    static constexpr std::string_view kFailure = "디퍼드 매칭 실패: ";
    boost::json::object body;
    body["device_info"] = deviceInfo.toDictionary();
    body["is_first_launch"] = true;
    if (fp) {
        body["fp"] = *fp;  // whole, also when empty; absent means no fp at all
    }
    std::string shown = fp ? text::firstGraphemes(*fp, 16) : "없음";
    NimbrelLog::info("[디퍼드] POST /v1/open 요청 (fp: " + shown + ")");

    auto reply = co_await ServiceAnswer::requestLink(client, "/v1/open", std::move(body),
                                                     std::string(kFailure));
    if (!reply) {
        co_return Outcome{};
    }
    if (!reply->link) {
        // The service answered and knows no click for this installation. The usual reasons are
        // a device description that does not agree with the click's (a desktop that says "iOS",
        // a process whose locale is "C") and no fp, so the line names them.
        const std::string fpSent = !fp ? "없음" : fp->empty() ? "\"\"" : shown;
        NimbrelLog::info("디퍼드 딥링크 매칭 결과 없음 (os: " + deviceInfo.os + " " +
                         deviceInfo.osVersion + ", model: " + deviceInfo.model +
                         ", language: " + deviceInfo.language + ", fp: " + fpSent + ")");
        co_return Outcome{std::nullopt, true};
    }
    std::optional<std::string> clickId;
    const auto* id = reply->answer.as_object().if_contains("link_click_id");
    if (id && id->is_string()) {
        clickId = std::string(id->get_string());
    }
    co_return Outcome{DeepLinkData(std::move(reply->link->path), std::move(reply->link->params),
                                   std::move(clickId)),
                      true};
}

}  // namespace nimbrel
