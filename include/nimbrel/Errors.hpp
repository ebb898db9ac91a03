#pragma once

#include <system_error>
#include <type_traits>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// Failures of the library's HTTP client that are not transport failures. Transport failures
/// (no connection, time-outs, TLS) are in their own category ("curl"), whose value is exactly
/// libcurl's CURLcode; an answer over 4 MiB is in "nimbrel.response", and answers that are not
/// JSON carry Boost.JSON's codes. Their message() is the description to show; what else a
/// link creation knows of a failure (the HTTP status, libcurl's detailed text) is in LinkError.
/// The values start at 1 because a std::error_code whose value is 0 means "no error".
enum class NetworkError {
    invalidURL = 1,   ///< "유효하지 않은 URL": the base URL and path do not form a URL
    serverError = 2,  ///< "서버 오류": the service answered with a status outside 200-299
                      ///< (the status itself: LinkError::httpStatus())
};

/// The category of NetworkError codes ("nimbrel.network"); message() gives the texts above.
NIMBREL_API const std::error_category& networkErrorCategory() noexcept;
/// Lets `ec == NetworkError::serverError` and `std::error_code(NetworkError::...)` work.
NIMBREL_API std::error_code make_error_code(NetworkError e) noexcept;

/// Why createLink() failed, when the failure is the library's own; also named
/// NimbrelSDK::CreateLinkError. The values start at 1 for the same reason.
enum class CreateLinkError {
    notConfigured = 1,    ///< "SDK가 초기화되지 않았습니다": configure() has not run
    invalidResponse = 2,  ///< "서버 응답 파싱 실패": the answer has no string "shortUrl"
};

/// The category of CreateLinkError codes ("nimbrel.createLink"); message() gives the texts above.
NIMBREL_API const std::error_category& createLinkErrorCategory() noexcept;
/// Lets `ec == NimbrelSDK::CreateLinkError::notConfigured` work.
NIMBREL_API std::error_code make_error_code(CreateLinkError e) noexcept;

NIMBREL_ABI_END
}  // namespace nimbrel

template <>
struct std::is_error_code_enum<nimbrel::NetworkError> : std::true_type {};
template <>
struct std::is_error_code_enum<nimbrel::CreateLinkError> : std::true_type {};
