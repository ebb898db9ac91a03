// The desktop entry points: the single-instance hand-over and the URL scheme's registration.
#include "nimbrel/Desktop.hpp"

#include <exception>
#include <string>

#include "platform/NimbrelLog.hpp"
#include "platform/SchemeRegistration.hpp"
#include "sdk/Sdk.hpp"

namespace nimbrel {
namespace {

class RegistrationErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.registration"; }
    std::string message(int value) const override {
        switch (static_cast<RegistrationError>(value)) {
            case RegistrationError::invalidScheme:
                return "유효하지 않은 URL 스킴";
            case RegistrationError::invalidApplicationName:
                return "유효하지 않은 앱 이름";
            case RegistrationError::invalidCommand:
                return "유효하지 않은 실행 명령";
            case RegistrationError::invalidDesktopEntryId:
                return "유효하지 않은 데스크톱 항목 이름";
            case RegistrationError::unsupportedPlatform:
                return "이 플랫폼에서는 아직 등록할 수 없습니다";
        }
        return "알 수 없는 오류";
    }
};

// Nothing the library does may throw into the host.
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

}  // namespace

NIMBREL_ABI_BEGIN

const std::error_category& registrationErrorCategory() noexcept {
    // Never destroyed, like the library's other categories.
    static const auto* category = new RegistrationErrorCategory;
    return *category;
}

std::error_code make_error_code(RegistrationError e) noexcept {
    return {static_cast<int>(e), registrationErrorCategory()};
}

bool forwardToRunningInstance(std::string_view url) {
    return guarded([&] { return Sdk::shared()->forwardToRunningInstance(url); }, false);
}

std::error_code registerURLScheme(const URLSchemeRegistration& registration) {
    return guarded([&] { return scheme_registration::install(registration); },
                   std::make_error_code(std::errc::not_enough_memory));
}

std::error_code unregisterURLScheme(const URLSchemeRegistration& registration) {
    return guarded([&] { return scheme_registration::uninstall(registration); },
                   std::make_error_code(std::errc::not_enough_memory));
}

NIMBREL_ABI_END

}  // namespace nimbrel
