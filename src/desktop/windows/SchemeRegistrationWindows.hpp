#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::scheme_registration {

// The open command Windows runs for a link: each argument as CommandLineToArgvW reads it
// back, then "%1" (the link).
std::string windowsArgument(std::string_view argument);
std::string windowsCommandLine(const std::vector<std::string>& command);

}  // namespace nimbrel::scheme_registration
