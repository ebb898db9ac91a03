#pragma once

#include <cstdint>
#include <string_view>

namespace nimbrel {

// CRC-32C (Castagnoli), as iSCSI and ext4 use it: catches every burst of up to 32 flipped bits
// and a cut or changed byte in stored rows. `crc` continues an earlier value, so a row's
// parts can be checked one after another.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0) noexcept;

}  // namespace nimbrel
