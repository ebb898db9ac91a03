#pragma once

#include <string>
#include <utility>

#include "nimbrel/RunLoop.hpp"
#include "sdk/Sdk.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

// How a test makes an Sdk instance (the behaviour behind NimbrelSDK, one per "process" of the
// host): `loop` is its main thread, `storePath` its store, `serviceURL` its service; it retries
// quickly, and its batch timer never fires within a test. The rest is the product's.
inline SdkOptions testSdkOptions(RunLoop& loop, std::string storePath, std::string serviceURL) {
    SdkOptions options;
    options.host.mainThreadDispatcher = loop.dispatcher();
    options.host.storePath = std::move(storePath);
    options.host.serviceBaseURL = std::move(serviceURL);
    options.retry = quickRetries();
    options.batchInterval = 3600;
    return options;
}

}  // namespace nimbrel::test
