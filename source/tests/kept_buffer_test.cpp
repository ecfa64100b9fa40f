#include "source/app/kept_buffer.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace app::kept_buffer {
namespace {

TEST(BufferLoanTest, KeepsBuffersUpToTheBoundAndGivesBackLargerOnes) {
    const std::size_t unallocated = std::string().capacity();
    std::string buffer;
    {
        BufferLoan loan(buffer);
        loan.get().resize(MAX_KEPT_BUFFER_BYTES / 2);
    }
    EXPECT_GE(buffer.capacity(), MAX_KEPT_BUFFER_BYTES / 2);

    {
        BufferLoan loan(buffer);
        loan.get().resize(MAX_KEPT_BUFFER_BYTES + 1);
    }
    EXPECT_EQ(buffer.capacity(), unallocated);

    // Also when the use fails.
    try {
        BufferLoan loan(buffer);
        loan.get().resize(2 * MAX_KEPT_BUFFER_BYTES);
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(buffer.capacity(), unallocated);
}

// Sanitizers put an allocator of their own in place, which keeps freed blocks for a while.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HAS_OWN_ALLOCATOR = true;
#elif defined(__has_feature)
constexpr bool HAS_OWN_ALLOCATOR =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool HAS_OWN_ALLOCATOR = false;
#endif

// This process's resident memory in KiB.
std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

// A buffer given back after a huge party leaves the process's resident memory as it was, also
// the second time, when the allocator has already seen one such block freed.
TEST(BufferLoanTest, LargeBuffersGoBackToTheSystem) {
    if (HAS_OWN_ALLOCATOR) {
        GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks for a while";
    }
    returnLargeBlocksToTheSystem();
    constexpr std::size_t HUGE_BYTES = 24 * 1024 * 1024;
    std::string buffer;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::size_t before = residentKiB();
        {
            BufferLoan loan(buffer);
            loan.get().resize(HUGE_BYTES, 'x');
        }
        EXPECT_LT(residentKiB(), before + HUGE_BYTES / 1024 / 4);
    }
}

} // namespace
} // namespace app::kept_buffer
