// The desktop entry points: the single-instance hand-over and the URL scheme's registration.
#include "nimbrel/Desktop.hpp"

#include <string>

#include "desktop/SchemeRegistration.hpp"
#include "platform/Guarded.hpp"
#include "sdk/Sdk.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

bool forwardToRunningInstance(std::string_view url) {
    // The channel's address derives from the host's store path, so a host with its own storePath
    // calls describeHost() first; otherwise the link goes to the default path's address.
    return guarded(false, [&] { return Sdk::shared()->forwardToRunningInstance(url); });
}

std::error_code registerURLScheme(const URLSchemeRegistration& registration) {
    // Registration goes past the shared Sdk, so neither configure() nor shutdown() affects this
    // call.
    return guarded(std::make_error_code(std::errc::not_enough_memory),
                   [&] { return scheme_registration::install(registration); });
}

std::error_code unregisterURLScheme(const URLSchemeRegistration& registration) {
    return guarded(std::make_error_code(std::errc::not_enough_memory),
                   [&] { return scheme_registration::uninstall(registration); });
}

NIMBREL_ABI_END
}  // namespace nimbrel
