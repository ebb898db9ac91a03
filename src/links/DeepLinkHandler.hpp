#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/NetworkClient.hpp"
#include "nimbrel/DeepLinkData.hpp"

namespace nimbrel {

// Takes short codes out of links and resolves them on the service. Stateless.
namespace DeepLinkHandler {

// The short code of a URL whose path is /c/<short code>[/...], or nothing. Only the path
// counts; any text at all is accepted and never crashes.
std::optional<std::string> parseShortCode(std::string_view url);

// Resolves a short code through "/v1/resolve". `done` gets nothing on any failure (after one
// error line for a failed request or an answer that is not JSON) and on no match. It runs on
// the network thread as soon as the answer is read, so it must only hand the record on (the
// facade posts it to the main thread); on the calling thread at once when the client stopped.
// `first`, when given, runs where the answer is read before anything else (before its lines).
using LinkDone = std::function<void(std::optional<DeepLinkData>)>;
void resolve(std::string shortCode, const std::shared_ptr<NetworkClient>& client, LinkDone done,
             std::function<void()> first = {});

}  // namespace DeepLinkHandler
}  // namespace nimbrel
