#include "source/app/kept_buffer.hpp"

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

} // namespace
} // namespace app::kept_buffer
