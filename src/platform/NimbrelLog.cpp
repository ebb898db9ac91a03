#include "platform/NimbrelLog.hpp"

#include <cstdio>
#include <string>

namespace nimbrel {
namespace {

void writeLine(std::string_view prefix, std::string_view message) {
    // The whole line is one fwrite under the stream's lock, then flushed, so lines from
    // different threads never mix and none is lost if the host crashes right after.
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

void NimbrelLog::info(std::string_view message) {
    writeLine("[Nimbrel] ", message);
}

void NimbrelLog::error(std::string_view message) {
    writeLine("[Nimbrel] ERROR: ", message);
}

}  // namespace nimbrel
