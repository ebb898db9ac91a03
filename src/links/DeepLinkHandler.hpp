#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/NetworkClient.hpp"
#include "nimbrel/DeepLinkData.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Takes short codes out of links and resolves them on the service. Stateless.
namespace DeepLinkHandler {

// The short code of a URL whose path is /c/<short code>[/...], or nothing. Only the path
// counts; any text at all is accepted and never crashes.
std::optional<std::string> parseShortCode(std::string_view url);

// Resolves a short code through "/v1/resolve". Gives nothing on any failure (after writing
// one error line for a failed request or an answer that is not JSON) and on no match.
Task<std::optional<DeepLinkData>> fetchLinkData(std::string shortCode,
                                                std::shared_ptr<NetworkClient> client);

}  // namespace DeepLinkHandler
}  // namespace nimbrel
