#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// The activity type of a universal link opened from the web.
inline constexpr std::string_view NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

/// A universal link as the host's platform hands it over: what kind of activity it is and, for a
/// web activity, the URL that was opened.
struct UserActivity {
    std::string activityType;
    std::optional<std::string> webpageURL;
};

NIMBREL_ABI_END
}  // namespace nimbrel
