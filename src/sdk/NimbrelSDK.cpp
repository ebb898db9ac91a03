#include "nimbrel/NimbrelSDK.hpp"

#include <exception>
#include <string>

#include "nimbrel/Host.hpp"
#include "platform/NimbrelLog.hpp"
#include "sdk/Sdk.hpp"

namespace nimbrel {
namespace {

class CreateLinkErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.createLink"; }
    std::string message(int value) const override {
        switch (static_cast<NimbrelSDK::CreateLinkError>(value)) {
            case NimbrelSDK::CreateLinkError::notConfigured:
                return "SDK가 초기화되지 않았습니다";
            case NimbrelSDK::CreateLinkError::invalidResponse:
                return "서버 응답 파싱 실패";
        }
        return "알 수 없는 오류";
    }
};

// Every public entry point: nothing the library does may throw into the host.
template <typename Fn>
auto guarded(Fn&& fn, decltype(fn()) fallback) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        NimbrelLog::error(std::string("내부 오류: ") + e.what());
    } catch (...) {
        NimbrelLog::error("내부 오류");
    }
    return fallback;
}

template <typename Fn>
void guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        NimbrelLog::error(std::string("내부 오류: ") + e.what());
    } catch (...) {
        NimbrelLog::error("내부 오류");
    }
}

}  // namespace

NIMBREL_ABI_BEGIN

LinkError::LinkError() : std::system_error(std::error_code()) {}

LinkError::LinkError(std::error_code code, long httpStatus, std::string detail)
    : std::system_error(code),
      httpStatus_(httpStatus),
      detail_(std::move(detail)),
      description_(code ? code.message() : std::string()) {
    if (!detail_.empty()) {
        description_ += " (" + detail_ + ")";
    }
}

const char* LinkError::what() const noexcept {
    return description_.c_str();
}

const std::error_category& createLinkErrorCategory() noexcept {
    // Never destroyed: library threads may still use it while the process exits.
    static const auto* category = new CreateLinkErrorCategory;
    return *category;
}

std::error_code make_error_code(NimbrelSDK::CreateLinkError e) noexcept {
    return {static_cast<int>(e), createLinkErrorCategory()};
}

bool describeHost(HostDescription host) {
    return guarded([&] { return Sdk::shared()->describeHost(std::move(host)); }, false);
}

NIMBREL_ABI_END

NimbrelSDK::NimbrelSDK() : sdk_(Sdk::shared()) {}

NimbrelSDK::~NimbrelSDK() = default;

NimbrelSDK& NimbrelSDK::shared() {
    // Never destroyed: the host's threads and the library's tasks may reach it until exit.
    static auto* instance = new NimbrelSDK();
    return *instance;
}

void NimbrelSDK::configure(std::string_view apiKey) {
    guarded([&] { sdk_->configure(apiKey); });
}

void NimbrelSDK::onDeepLink(DeepLinkCallback callback) {
    guarded([&] { sdk_->onDeepLink(std::move(callback)); });
}

void NimbrelSDK::onDeferredDeepLink(DeepLinkCallback callback) {
    guarded([&] { sdk_->onDeferredDeepLink(std::move(callback)); });
}

bool NimbrelSDK::handleURL(std::string_view url) {
    return guarded([&] { return sdk_->handleURL(url); }, false);
}

bool NimbrelSDK::handleUniversalLink(const UserActivity& activity) {
    return guarded([&] { return sdk_->handleUniversalLink(activity); }, false);
}

void NimbrelSDK::track(std::string_view eventName, std::optional<StringMap> data) {
    guarded([&] { sdk_->track(eventName, std::move(data)); });
}

std::future<std::string> NimbrelSDK::createLink(std::string path, std::optional<StringMap> data,
                                                std::optional<std::string> campaign) {
    try {
        return sdk_->createLink(std::move(path), std::move(data), std::move(campaign));
    } catch (...) {
        std::promise<std::string> failed;
        failed.set_exception(std::current_exception());
        return failed.get_future();
    }
}

void NimbrelSDK::createLink(std::string path, std::optional<StringMap> data,
                            std::optional<std::string> campaign,
                            std::function<void(std::string, const LinkError&)> completion) {
    guarded([&] {
        sdk_->createLink(std::move(path), std::move(data), std::move(campaign),
                         std::move(completion));
    });
}

void NimbrelSDK::applicationDidEnterBackground() {
    guarded([&] { sdk_->applicationDidEnterBackground(); });
}

NimbrelSDK::FlushResult NimbrelSDK::flush(std::chrono::milliseconds timeout) {
    return guarded([&] { return sdk_->flush(timeout); }, FlushResult::notConfigured);
}

NimbrelSDK::FlushResult NimbrelSDK::shutdown(std::chrono::milliseconds timeout) {
    return guarded([&] { return sdk_->shutdown(timeout); }, FlushResult::notConfigured);
}

void NimbrelSDK::setTrackingEnabled(bool enabled) {
    guarded([&] { sdk_->setTrackingEnabled(enabled); });
}

}  // namespace nimbrel
