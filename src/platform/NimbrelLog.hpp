#pragma once

#include <string_view>

#include "nimbrel/Host.hpp"

namespace nimbrel {

// The library's lines: "[Nimbrel] " lines and "[Nimbrel] ERROR: " lines, one line per call.
// The message's control characters are escaped visibly (text::escapeControls), so outside text
// in a message can neither end its line nor start a forged one. The destination is the
// process's: standard output, or the handler a host description named. Every function here
// may be called from any thread and never throws.
namespace NimbrelLog {

void info(std::string_view message) noexcept;
void error(std::string_view message) noexcept;
void write(LogLevel level, std::string_view message) noexcept;
// An error line that must not go unsaid even while the process exits (events lost): then, when
// every other line goes nowhere, it goes to standard output (or, with a host's handler, which
// may be gone, to standard error).
void errorEvenAtExit(std::string_view message) noexcept;

// Replaces the process's destination: `handler` (standard output when empty) and the least
// level written. A line being written meanwhile goes whole to the old or to the new one; the
// old handler may still be running on another thread when this returns.
void setDestination(LogHandler handler, LogLevel minimum);

}  // namespace NimbrelLog
}  // namespace nimbrel
