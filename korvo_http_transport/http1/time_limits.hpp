#pragma once

// Deadline arithmetic for the transport's time limits. A limit comes from the configuration in
// milliseconds, where `std::chrono::milliseconds::max()` must mean "never" like any other limit
// too long to matter: so every sum and every conversion here saturates instead of overflowing
// (which would be undefined, and would turn "never" into a deadline long past).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace korvo_http_transport::http1::time_limits {

using Clock = std::chrono::steady_clock;

/// `limit` in the unit `To`, or `To::max()` when it does not fit; a negative limit gives zero.
template <typename To, typename Rep, typename Period>
constexpr To saturatingCast(std::chrono::duration<Rep, Period> limit) {
    using Common = std::chrono::duration<double>;
    if (limit.count() <= 0) {
        return To::zero();
    }
    if (std::chrono::duration_cast<Common>(limit) >=
        std::chrono::duration_cast<Common>(To::max())) {
        return To::max();
    }
    return std::chrono::duration_cast<To>(limit);
}

/// `start + limit`, or `Clock::time_point::max()` when the sum is past what the clock holds.
template <typename Rep, typename Period>
constexpr Clock::time_point deadlineAfter(Clock::time_point start,
                                          std::chrono::duration<Rep, Period> limit) {
    auto step = saturatingCast<Clock::duration>(limit);
    if (step >= Clock::time_point::max() - start) {
        return Clock::time_point::max();
    }
    return start + step;
}

/// A transfer that must keep an average rate after a first allowance: each byte moved earns
/// 1/rate of a second more. A client that keeps up earns time far faster than the clock runs.
struct MinimumRate {
    std::chrono::microseconds allowance;
    std::uint64_t rate; // bytes per second; 0 is none
    Clock::time_point startedAt{};
    std::uint64_t bytes = 0;

    bool applies() const { return rate != 0 && allowance.count() != 0; }

    /// Until then the transfer is ahead of its rate.
    Clock::time_point aheadUntil() const {
        // Bounded, so that no count of bytes overflows the duration.
        double earnedSeconds =
            std::min(static_cast<double>(bytes) / static_cast<double>(rate), 1e9);
        return deadlineAfter(startedAt, std::chrono::duration<double>(earnedSeconds));
    }

    /// When the transfer has fallen too far behind: the time it has earned, plus the allowance.
    Clock::time_point deadline() const { return deadlineAfter(aheadUntil(), allowance); }

    /// The longest the next blocking receive or send may wait: what is left until the deadline,
    /// at least `atLeast` and at most the allowance.
    std::chrono::microseconds timeLeft(Clock::time_point now,
                                       std::chrono::microseconds atLeast) const {
        auto end = deadline();
        auto left = end <= now ? std::chrono::microseconds::zero()
                               : saturatingCast<std::chrono::microseconds>(end - now);
        return std::clamp(left, atLeast, std::max(allowance, atLeast));
    }
};

} // namespace korvo_http_transport::http1::time_limits
