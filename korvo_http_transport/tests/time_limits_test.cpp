#include "korvo_http_transport/http1/time_limits.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using korvo_http_transport::http1::time_limits::Clock;
using korvo_http_transport::http1::time_limits::deadlineAfter;
using korvo_http_transport::http1::time_limits::MinimumRate;
using korvo_http_transport::http1::time_limits::saturatingCast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A limit too long for the clock means never: sums and conversions saturate instead of
// wrapping round to a deadline long past (which the undefined-behaviour sanitizer would also
// report as an overflow).
TEST(TimeLimits, LimitsTooLongForTheClockSaturate) {
    auto now = Clock::now();
    EXPECT_EQ(deadlineAfter(now, milliseconds::max()), Clock::time_point::max());
    EXPECT_EQ(deadlineAfter(Clock::time_point::max(), 1ms), Clock::time_point::max());
    EXPECT_EQ(deadlineAfter(now, 250ms), now + 250ms);
    EXPECT_EQ(saturatingCast<microseconds>(milliseconds::max()), microseconds::max());
    EXPECT_EQ(saturatingCast<microseconds>(milliseconds(-5)), microseconds::zero());
    EXPECT_EQ(saturatingCast<microseconds>(3ms), 3000us);

    MinimumRate forever{
        .allowance = microseconds::max(), .rate = 1, .startedAt = now, .bytes = ~0ull};
    EXPECT_EQ(forever.deadline(), Clock::time_point::max());
    EXPECT_GT(forever.timeLeft(now, 1us), std::chrono::hours(24 * 365 * 100));
}

TEST(TimeLimits, MinimumRateEarnsTimeForEveryByte) {
    auto start = Clock::now();
    MinimumRate pace{.allowance = 100ms, .rate = 1000, .startedAt = start, .bytes = 500};
    // 500 bytes at 1000 a second earn half a second, after the allowance of 100 ms.
    EXPECT_EQ(pace.deadline(), start + 600ms);
    EXPECT_EQ(pace.timeLeft(start + 550ms, 1us), 50ms);
    EXPECT_EQ(pace.timeLeft(start, 1us), 100ms); // never more than the allowance
    EXPECT_EQ(pace.timeLeft(start + 1s, 1us), 1us);
}

} // namespace
