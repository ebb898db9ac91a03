#pragma once

#include <cstdio>
#include <string_view>

namespace nimbrel::console {

// Writes `line` (its "\n" included) to `stream`, standard output or standard error, in one
// write under the stream's own lock, then flushes it: lines of different threads never mix, and
// none is lost if the host crashes right after. A failed write loses that line alone: the
// stream's error is cleared for the next one, and a write to a closed pipe (a host started with
// its output piped to a process that is gone) never ends the host. Every port implements it
// (<port>/Console<Port>.cpp).
void writeLine(std::FILE* stream, std::string_view line);

}  // namespace nimbrel::console
