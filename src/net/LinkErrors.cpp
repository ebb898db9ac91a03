// The link creation's error codes. Below the facade, beside the network's own, so that
// LinkCreator (links) can make them without reaching up into sdk.
#include <string>
#include <system_error>

#include "nimbrel/NimbrelSDK.hpp"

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

}  // namespace

NIMBREL_ABI_BEGIN

const std::error_category& createLinkErrorCategory() noexcept {
    // Never destroyed: library threads may still use it while the process exits.
    static const auto* category = new CreateLinkErrorCategory;
    return *category;
}

std::error_code make_error_code(NimbrelSDK::CreateLinkError e) noexcept {
    return {static_cast<int>(e), createLinkErrorCategory()};
}

NIMBREL_ABI_END

}  // namespace nimbrel
