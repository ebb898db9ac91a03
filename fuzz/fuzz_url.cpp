// Links come from anywhere: every byte string must give an answer, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "links/DeepLinkHandler.hpp"
#include "platform/Text.hpp"
#include "platform/Url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto code = nimbrel::DeepLinkHandler::parseShortCode(text);
    auto items = nimbrel::url::queryItems(text);
    // What comes out is text that can go into a JSON body as it is.
    if (code && !nimbrel::text::isValidUtf8(*code)) {
        __builtin_trap();
    }
    if (items) {
        for (const auto& item : *items) {
            if (!nimbrel::text::isValidUtf8(item.name) ||
                (item.value && !nimbrel::text::isValidUtf8(*item.value))) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
