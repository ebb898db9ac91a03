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

    // What a match gave: the record when the service matched a click, and whether it answered
    // at all (a readable answer, with or without a match; not a failed post, whatever its
    // retries, nor an answer that is not JSON).
    struct Outcome {
        std::optional<DeepLinkData> record;
        bool answered = false;
    };

    // Writes the request line first, every call; gives no record on failure (one error line) or
    // no match.
    Task<Outcome> match(std::optional<std::string> fp) const;
};

}  // namespace nimbrel
