#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

/// The activity type of a universal link opened from the web.
inline constexpr std::string_view NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

/// A universal link as the host's platform hands it over: what kind of activity it is and, for a
/// web activity, the URL that was opened.
struct UserActivity {
    std::string activityType;
    std::optional<std::string> webpageURL;
};

}  // namespace nimbrel
