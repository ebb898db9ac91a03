// CRC-32C: the processor's instruction where it has one (SSE 4.2), eight tables elsewhere.
#include "platform/Crc32c.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace nimbrel {
namespace {

// Eight tables, so that the loop takes eight bytes a step (slicing-by-8): a 64 KiB row costs
// a few tens of microseconds.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            }
            t[0][i] = c;
        }
        for (std::size_t i = 0; i < 256; ++i) {
            for (std::size_t s = 1; s < 8; ++s) {
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
            }
        }
    }
};

constexpr Tables kTables;

std::uint32_t crc32cTables(std::string_view bytes, std::uint32_t crc) noexcept {
    const auto& t = kTables.t;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    crc = ~crc;
    while (n >= 8) {
        std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    }
    return ~crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's own instruction, eight bytes a step: the journal's writer checks every byte
// it stores, and with the tables alone that was a sixth of its time.
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(std::string_view bytes,
                                                                  std::uint32_t crc) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::uint64_t c = ~crc;
    while (n >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n-- > 0) {
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    }
    return ~c32;
}

bool hasInstruction() noexcept {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#else
bool hasInstruction() noexcept {
    return false;
}
std::uint32_t crc32cInstruction(std::string_view bytes, std::uint32_t crc) noexcept {
    return crc32cTables(bytes, crc);
}
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) noexcept {
    return hasInstruction() ? crc32cInstruction(bytes, crc) : crc32cTables(bytes, crc);
}

}  // namespace nimbrel
