#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace nimbrel {

// The one statement of the retry schedule: this many retries after the first attempt, the
// n-th (from 0) after a wait of 2^n seconds: 1, 2 and 4 seconds.
inline constexpr std::int64_t kMaxRetries = 3;

inline std::vector<std::chrono::steady_clock::duration> defaultRetryWaits() {
    std::vector<std::chrono::steady_clock::duration> waits;
    for (std::int64_t n = 0; n < kMaxRetries; ++n) {
        waits.emplace_back(std::chrono::seconds(std::int64_t{1} << n));
    }
    return waits;
}

// How the client waits and gives up. The product uses the defaults; tests may shorten them.
struct RetryPolicy {
    // The wait before each retry; a post makes at most waits.size() + 1 attempts.
    std::vector<std::chrono::steady_clock::duration> waits = defaultRetryWaits();
    std::chrono::milliseconds attemptTimeout{30'000};  // whole exchange of one attempt
    std::chrono::milliseconds idleTimeout{10'000};     // silence once the request went out
    std::chrono::milliseconds connectTimeout{10'000};  // within the attempt limit
    // The whole post, every attempt and wait included: the running attempt is cut short at it,
    // and no retry starts that could not begin before it.
    std::chrono::milliseconds requestTimeout{60'000};
};

}  // namespace nimbrel
