// The link creation's error codes (nimbrel/Errors.hpp), beside LinkCreator, which makes them.
#include <string>
#include <system_error>

#include "nimbrel/Errors.hpp"

namespace nimbrel {
namespace {

class CreateLinkErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.createLink"; }
    std::string message(int value) const override {
        switch (static_cast<CreateLinkError>(value)) {
            case CreateLinkError::notConfigured:
                return "SDK가 초기화되지 않았습니다";
            case CreateLinkError::invalidResponse:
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

std::error_code make_error_code(CreateLinkError e) noexcept {
    return {static_cast<int>(e), createLinkErrorCategory()};
}

// Programs built against 1.0 and 1.1 call make_error_code by the enum's earlier name, a member
// of NimbrelSDK, which is part of the function's symbol: the same function under that symbol
// too, so that they still link. (Mach-O's assembler names begin with "_": the label prefix.)
#define NIMBREL_TEXT(text) #text
#define NIMBREL_EXPANDED_TEXT(text) NIMBREL_TEXT(text)
#define NIMBREL_EARLIER_MAKE_ERROR_CODE          \
    NIMBREL_EXPANDED_TEXT(__USER_LABEL_PREFIX__) \
    "_ZN7nimbrel2v115make_error_codeENS0_10NimbrelSDK15CreateLinkErrorE"
NIMBREL_API std::error_code earlierMakeErrorCode(CreateLinkError e) noexcept
    __asm__(NIMBREL_EARLIER_MAKE_ERROR_CODE);
std::error_code earlierMakeErrorCode(CreateLinkError e) noexcept {
    return make_error_code(e);
}

NIMBREL_ABI_END

}  // namespace nimbrel
