#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// What a resolved link (or a deferred match) points to inside the application.
///
/// A plain value: its three fields are set by the constructor and can only be read afterwards.
/// Copies are independent and may cross threads freely.
class NIMBREL_API DeepLinkData {
  public:
    /// Stores its arguments unchanged.
    DeepLinkData(std::string path, std::map<std::string, std::string> params,
                 std::optional<std::string> shortCode)
        : path_(std::move(path)), params_(std::move(params)), shortCode_(std::move(shortCode)) {}

    /// The in-app destination path, as the service gave it (may be empty).
    const std::string& path() const noexcept { return path_; }
    /// The link's parameters, every value as text (numbers "42", "2.5"; booleans "1", "0").
    const std::map<std::string, std::string>& params() const noexcept { return params_; }
    /// For a resolved link, the short code that was resolved; for a deferred match, the
    /// service's click identifier when it sent one.
    const std::optional<std::string>& shortCode() const noexcept { return shortCode_; }

  private:
    std::string path_;
    std::map<std::string, std::string> params_;
    std::optional<std::string> shortCode_;
};

NIMBREL_ABI_END
}  // namespace nimbrel
