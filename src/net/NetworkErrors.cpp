// The client's error categories (net/NetworkErrors.hpp): NetworkError's texts, libcurl's
// transport codes and the client's own response errors.
#include "net/NetworkErrors.hpp"

#include <string>

#include <curl/curl.h>

namespace nimbrel {

namespace {

// Turns three kinds of failure into std::error_code values, each a number paired with the category
// object that knows its texts. The factories store the number unchanged, and message() looks the
// text up only when it is asked for. Categories compare by address, so each accessor hands out one
// object for the whole process; a second instance would make equal codes compare unequal.
class NetworkErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.network"; }
    std::string message(int value) const override {
        // An error_code can carry any int, so a value that matches no enumerator leaves the switch
        // and gets the general text below.
        switch (static_cast<NetworkError>(value)) {
            case NetworkError::invalidURL:
                return "유효하지 않은 URL";
            case NetworkError::serverError:
                return "서버 오류";
        }
        return "알 수 없는 네트워크 오류";
    }
};

class TransportErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }

    std::string message(int value) const override {
        return curl_easy_strerror(static_cast<CURLcode>(value));
    }
};

class ResponseErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.response"; }
    std::string message(int value) const override {
        switch (static_cast<ResponseError>(value)) {
            case ResponseError::tooLarge:
                return "응답이 너무 큽니다 (4 MiB 초과)";
            case ResponseError::requestTooLarge:
                return "요청이 너무 큽니다 (URL과 헤더 64 KiB 초과)";
        }
        return "알 수 없는 응답 오류";
    }
};

}  // namespace

NIMBREL_ABI_BEGIN

// Categories are never destroyed: library threads may still use them while the process runs
// its exit handlers.
const std::error_category& networkErrorCategory() noexcept {
    static const auto* category = new NetworkErrorCategory;
    return *category;
}

std::error_code make_error_code(NetworkError e) noexcept {
    return {static_cast<int>(e), networkErrorCategory()};
}

NIMBREL_ABI_END

const std::error_category& transportErrorCategory() noexcept {
    static const auto* category = new TransportErrorCategory;
    return *category;
}

std::error_code transportError(int curlCode) noexcept {
    // The code must be a failure: 0 (CURLE_OK) would give an error_code that tests false, and an
    // HttpResult holding it would read as a success.
    return {curlCode, transportErrorCategory()};
}

const std::error_category& responseErrorCategory() noexcept {
    static const auto* category = new ResponseErrorCategory;
    return *category;
}

// Argument-dependent lookup finds this when a ResponseError converts to std::error_code, which the
// is_error_code_enum specialization allows.
std::error_code make_error_code(ResponseError e) noexcept {
    return {static_cast<int>(e), responseErrorCategory()};
}

}  // namespace nimbrel
