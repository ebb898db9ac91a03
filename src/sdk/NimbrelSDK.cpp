// The public C++ interface's shell (nimbrel/NimbrelSDK.hpp): each entry point hands its call to
// the process's Sdk and lets no exception out; LinkError and describeHost.
#include "nimbrel/NimbrelSDK.hpp"

#include <exception>

#include "nimbrel/Host.hpp"
#include "platform/Guarded.hpp"
#include "sdk/Sdk.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

LinkError::LinkError() : std::system_error(std::error_code()) {}

// The full text is built here because what() is noexcept and returns a pointer into this object. A
// code whose message is "refused" with the detail "quota" reads "refused (quota)"; a zero code
// with no detail leaves it empty.
LinkError::LinkError(std::error_code code, long httpStatus, std::string detail)
    : std::system_error(code),
      httpStatus_(httpStatus),
      detail_(std::move(detail)),
      description_(code ? code.message() : std::string()) {
    if (!detail_.empty()) {
        description_ += " (" + detail_ + ")";
    }
}

const char* LinkError::what() const noexcept {
    return description_.c_str();
}

bool describeHost(HostDescription host) {
    return guarded(false, [&] { return Sdk::shared()->describeHost(std::move(host)); });
}

NIMBREL_ABI_END

NimbrelSDK::NimbrelSDK() : sdk_(Sdk::shared()) {}

NimbrelSDK::~NimbrelSDK() = default;

NimbrelSDK& NimbrelSDK::shared() {
    // Never destroyed: the host's threads and the library's tasks may reach it until exit.
    static auto* instance = new NimbrelSDK();
    return *instance;
}

void NimbrelSDK::configure(std::string_view apiKey) {
    guarded([&] { sdk_->configure(apiKey); });
}

void NimbrelSDK::onDeepLink(DeepLinkCallback callback) {
    // May come before or after configure(): a result that finds no callback is held, the latest
    // one only, and posted once one is registered.
    guarded([&] { sdk_->onDeepLink(std::move(callback)); });
}

void NimbrelSDK::onDeferredDeepLink(DeepLinkCallback callback) {
    guarded([&] { sdk_->onDeferredDeepLink(std::move(callback)); });
}

bool NimbrelSDK::handleURL(std::string_view url) {
    // True means the link was accepted, not resolved. One that arrives before configure() is held
    // and also returns true.
    return guarded(false, [&] { return sdk_->handleURL(url); });
}

bool NimbrelSDK::handleUniversalLink(const UserActivity& activity) {
    return guarded(false, [&] { return sdk_->handleUniversalLink(activity); });
}

void NimbrelSDK::track(std::string_view eventName, std::optional<StringMap> data) {
    guarded([&] { sdk_->track(eventName, data); });
}

std::future<std::string> NimbrelSDK::createLink(std::string path, std::optional<StringMap> data,
                                                std::optional<std::string> campaign) {
    try {
        return sdk_->createLink(std::move(path), std::move(data), std::move(campaign));
    } catch (...) {
        // A throw before the task starts, such as a failed allocation, reaches the caller from
        // get(), like any other failure.
        std::promise<std::string> failed;
        failed.set_exception(std::current_exception());
        return failed.get_future();
    }
}

void NimbrelSDK::createLink(std::string path, std::optional<StringMap> data,
                            std::optional<std::string> campaign,
                            std::function<void(std::string, const LinkError&)> completion) {
    // The completion is posted to the main thread, with an empty URL and notConfigured when there
    // is no client.
    guarded([&] {
        sdk_->createLink(std::move(path), std::move(data), std::move(campaign),
                         std::move(completion));
    });
}

void NimbrelSDK::applicationDidEnterBackground() {
    guarded([&] { sdk_->applicationDidEnterBackground(); });
}

NimbrelSDK::FlushResult NimbrelSDK::flush(std::chrono::milliseconds timeout) {
    return guarded(FlushResult::notConfigured, [&] { return sdk_->flush(timeout); });
}

NimbrelSDK::FlushResult NimbrelSDK::shutdown(std::chrono::milliseconds timeout) {
    // Final for the process: a later configure() is refused.
    return guarded(FlushResult::notConfigured, [&] { return sdk_->shutdown(timeout); });
}

void NimbrelSDK::setTrackingEnabled(bool enabled) {
    guarded([&] { sdk_->setTrackingEnabled(enabled); });
}

}  // namespace nimbrel
