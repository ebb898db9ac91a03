/*
 * Checks crc32c against a published check value and a slow reference, for inputs of 0 to 40 bytes,
 * whole and continued from a prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Crc32c.hpp"

namespace nimbrel::test {
namespace {

// The plain bit-by-bit definition, against which the eight-bytes-a-step loop is checked.
std::uint32_t bitwise(std::string_view bytes) {
    std::uint32_t crc = ~0u;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            // The polynomial is in reflected form, so bits leave from the low end.
            crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
        }
    }
    return ~crc;
}

TEST(Crc32c, MatchesTheStandardCheckValueAndTheDefinitionAtEveryLengthAndSplit) {
    EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
    EXPECT_EQ(crc32c(""), 0u);
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        bytes.push_back(static_cast<char>(i * 37 + 11));
    }
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        std::string_view part(bytes.data(), n);
        ASSERT_EQ(crc32c(part), bitwise(part)) << n << " bytes";
        // The prefix's finished CRC seeds the rest; n = 0 and n = 40 cover an empty prefix and an
        // empty remainder.
        ASSERT_EQ(crc32c(std::string_view(bytes).substr(n), crc32c(part)), crc32c(bytes))
            << "continued after " << n << " bytes";
    }
}

}  // namespace
}  // namespace nimbrel::test
