#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "net/NetworkClient.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Creates short links on the service ("/api/links"). Stateless.
namespace LinkCreator {

using StringMap = std::map<std::string, std::string>;

// The short URL, or the error: a transport or HTTP failure as the client gave it (with the
// answer's status for a serverError and libcurl's detail for a transport error), an answer
// that is not JSON as the parser's error, an answer without a "shortUrl" string as
// CreateLinkError::invalidResponse.
struct Created {
    std::string shortUrl;
    std::error_code error;
    long httpStatus = 0;
    std::string detail;
};
Task<Created> create(std::shared_ptr<NetworkClient> client, std::string path,
                     std::optional<StringMap> data, std::optional<std::string> campaign);

}  // namespace LinkCreator
}  // namespace nimbrel
