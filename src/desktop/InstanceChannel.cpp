// What the channel's POSIX and Windows forms share: the messages' rules, the address's hash and
// one line for a burst of refusals.
#include "desktop/InstanceChannel.hpp"

#include <algorithm>

#include "platform/NimbrelLog.hpp"

namespace nimbrel::instance_channel {

bool acceptableURL(std::string_view url) noexcept {
    if (url.empty() || url.size() > kMaxURLBytes) {
        return false;
    }
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::uint64_t pathHash(std::string_view path) noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

void RefusalLine::note(std::chrono::steady_clock::time_point now, std::string_view detail) {
    if (!burst_ || now - last_ >= std::chrono::seconds(1)) {
        std::string line = text_;
        if (!detail.empty()) {
            line.append(" (").append(detail).append(")");
        }
        NimbrelLog::error(line);
    }
    burst_ = true;
    last_ = now;
}

}  // namespace nimbrel::instance_channel
