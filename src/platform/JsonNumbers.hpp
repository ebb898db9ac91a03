#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/json/value.hpp>

namespace nimbrel::json_numbers {

// 2^63: the first double above int64's range; -2^63 is its lowest value.
inline constexpr double kInt64Bound = 0x1p63;

// Whether the double `d` converts to int64 without overflow (after cutting toward zero).
inline bool fitsInt64(double d) noexcept {
    return std::isfinite(d) && d >= -kInt64Bound && d < kInt64Bound;
}

// A JSON number that is exactly an int64: 42, and 42.0 or 4.2E1 as other encoders write it.
// Nothing for 42.5, for numbers outside int64's range and for anything that is not a number.
inline std::optional<std::int64_t> exactInt64(const boost::json::value& v) noexcept {
    switch (v.kind()) {
        case boost::json::kind::int64:
            return v.get_int64();
        case boost::json::kind::uint64:
            // The parser makes a uint64 only of a number above INT64_MAX.
            if (v.get_uint64() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(v.get_uint64());
        case boost::json::kind::double_: {
            double d = v.get_double();
            if (!fitsInt64(d) || std::trunc(d) != d) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace nimbrel::json_numbers
