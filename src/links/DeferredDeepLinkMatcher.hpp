#pragma once

#include <memory>
#include <optional>
#include <string>

#include "device/DeviceInfo.hpp"
#include "net/NetworkClient.hpp"
#include "nimbrel/DeepLinkData.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel {

// Asks the service whether this installation follows a link click ("/v1/open").
struct DeferredDeepLinkMatcher {
    std::shared_ptr<NetworkClient> client;
    DeviceInfo deviceInfo;

    // Writes the request line first, every call; gives nothing on failure (one error line) or
    // no match.
    Task<std::optional<DeepLinkData>> match(std::optional<std::string> fp) const;
};

}  // namespace nimbrel
