#pragma once
// The console page's files (tools/emulator/console), compiled into the emulator.

#include <span>
#include <string_view>

namespace nimbrel::emulator::detail {

struct ConsoleAsset {
    std::string_view name;  // file name, "index.html"
    std::string_view contentType;
    std::string_view body;
};

std::span<const ConsoleAsset> consoleAssets();

}  // namespace nimbrel::emulator::detail
