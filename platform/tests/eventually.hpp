#pragma once

// Bounded waiting for the tests of threads, sockets and servers: a test that waits for
// something that never happens fails after WAIT_LIMIT instead of hanging the suite.

#include <chrono>
#include <functional>
#include <thread>

namespace platform::testing {

using namespace std::chrono_literals;

/// The longest any test waits: long enough for a loaded sanitizer build, short enough to end
/// a hung test.
inline constexpr auto WAIT_LIMIT = 10s;

/// Waits until `condition` holds, checking every millisecond; false when the wait runs out.
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace platform::testing
