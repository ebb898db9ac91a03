#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The console log: "[Nimbrel] " lines and "[Nimbrel] ERROR: " lines on standard output.
namespace NimbrelLog {

void info(std::string_view message);
void error(std::string_view message);

}  // namespace NimbrelLog
}  // namespace nimbrel
