/*
 * Checks the value types and helpers beneath the streams: results that hold a value or an error,
 * optionals, the hex parser and the growable buffer. The buffer tests swap in an allocator that
 * records requests and refuses those above a limit, so growth steps, failures and frees can be
 * compared exactly. Its state is static and therefore shared, so the fixture resets it around each
 * test, and the table-driven buffer tests reset it again for each row. Failures surface as
 * platform::AssertError, and several tests go on to check the state the buffer is left in.
 */
#include "streams/utils.hpp"

#include "platform/exception.hpp"

#include <array>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace {

using streams::primitives::StreamError;
using streams::utils::AppendableBuffer;
using streams::utils::BufferAllocationStrategy;
using streams::utils::CountResult;
using streams::utils::Optional;
using streams::utils::OptionalError;
using streams::utils::readHexString;
using streams::utils::ValueResult;

// The accessor of the member that is not held must fail loudly, not return garbage.
TEST(EitherTest, HoldsExactlyOneMemberAndRefusesTheOther) {
    // A default result is a count of 0 and not an error, which a reader of a stream would take for
    // its end.
    CountResult defaulted;
    EXPECT_FALSE(defaulted.hasError());
    EXPECT_EQ(defaulted.count(), 0u);
    EXPECT_THROW((void)defaulted.error(), platform::AssertError);

    CountResult counted = std::uint32_t{42};
    EXPECT_FALSE(counted.hasError());
    EXPECT_EQ(counted.count(), 42u);

    CountResult failed = StreamError("Socket error: Broken pipe", -1);
    ASSERT_TRUE(failed.hasError());
    EXPECT_EQ(failed.error().message, "Socket error: Broken pipe");
    EXPECT_EQ(failed.error().code, -1);
    EXPECT_THROW((void)failed.count(), platform::AssertError);
}

TEST(EitherTest, CopiesAndAssignmentCarryTheHeldMember) {
    ValueResult<std::string> text = std::string("GET");
    ValueResult<std::string> copy = text;
    EXPECT_EQ(copy.value(), "GET");
    EXPECT_EQ(text.value(), "GET");

    // Switches the held member from a string to an error; only the copy may change.
    copy = StreamError("Request line too long.", 0);
    ASSERT_TRUE(copy.hasError());
    EXPECT_EQ(copy.error().code, 0);
    // The source still holds its text after the copy turned into an error, so the two share
    // nothing.
    EXPECT_EQ(std::move(text).value(), "GET");
}

TEST(OptionalTest, DefaultIsAbsentAndAValueIsPresent) {
    OptionalError absent;
    EXPECT_TRUE(absent.notPresent());
    EXPECT_FALSE(absent.present);

    OptionalError present = StreamError("Invalid chunk trailing.", 2);
    EXPECT_FALSE(present.notPresent());
    EXPECT_EQ(present.value, StreamError("Invalid chunk trailing.", 2));
}

TEST(ReadHexStringTest, ParsesDigitsOfEitherCaseAndRejectsAnythingElse) {
    struct Case {
        std::string_view text;
        bool present;
        std::uint32_t value;
    };
    // An empty text is present with value 0, so a caller that needs at least one digit has to
    // check for that itself. "1a" is 1 * 16 + 10 = 26. "123456789" has nine digits, and dropping
    // the bits above 32 removes its leading 1. Signs, blanks, a 0x prefix and a trailing carriage
    // return make the whole text absent; no valid leading part is returned.
    const Case cases[] = {
        {"", true, 0},
        {"0", true, 0},
        {"9", true, 9},
        {"1a", true, 26},
        {"1A", true, 26},
        {"fF", true, 255},
        {"deadBEEF", true, 0xdeadbeef},
        {"000000000000000000000000000000", true, 0}, // thirty zeros
        {"100000000", true, 0},                      // only the low 32 bits are kept
        {"123456789", true, 0x23456789},
        {"g", false, 0},
        {"5;name=value", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"0x10", false, 0},
        {"5\r", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        Optional<std::uint32_t> result = readHexString(c.text);
        EXPECT_EQ(result.present, c.present);
        // The value of an absent result is not part of the contract checked here.
        if (c.present) {
            EXPECT_EQ(result.value, c.value);
        }
    }
}

// Records what the buffer asks of its allocator, and can refuse.
struct RecordingAllocator {
    // Static because the buffer is given the allocator as a type and calls it without an object;
    // all buffers in the process therefore write to the same record.
    static inline std::vector<std::size_t> reallocations;
    static inline int releases = 0;
    // The largest request still granted. The maximum lets everything through, and 0 refuses every
    // request of one byte or more.
    static inline std::size_t refuseAbove = std::numeric_limits<std::size_t>::max();

    static void reset() {
        reallocations.clear();
        releases = 0;
        refuseAbove = std::numeric_limits<std::size_t>::max();
    }
    // Not recorded, so the list of reallocations shows growth steps only and not the first block.
    static void* allocate(std::size_t bytes) noexcept {
        return bytes > refuseAbove ? nullptr : std::malloc(bytes);
    }
    // Records before deciding, so a refused request appears in the list too. On refusal the old
    // block is left untouched and still has to be freed by the buffer, as with std::realloc.
    static void* reallocate(void* block, std::size_t bytes) noexcept {
        reallocations.push_back(bytes);
        return bytes > refuseAbove ? nullptr : std::realloc(block, bytes);
    }
    // Counts real blocks only. Releasing null is allowed and leaves the count alone, so the count
    // can be compared with the number of blocks that should have been freed.
    static void release(void* block) noexcept {
        if (block != nullptr) {
            ++releases;
        }
        std::free(block);
    }
};

using RecordedBuffer = AppendableBuffer<std::uint8_t, RecordingAllocator>;

class AppendableBufferTest : public ::testing::Test {
protected:
    void SetUp() override { RecordingAllocator::reset(); }
    void TearDown() override { RecordingAllocator::reset(); }

    // Bytes count up from first and wrap after 255, so sequence(300) starts again at 0 at index
    // 256. Neighbouring bytes differ, which exposes data that was shifted or lost.
    static std::vector<std::uint8_t> sequence(std::size_t length, std::uint8_t first = 0) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<std::uint8_t>(first + i);
        }
        return bytes;
    }

    // std::span has no equality operator, so contents are compared as strings.
    static std::string textOf(std::span<const std::uint8_t> bytes) {
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(AppendableBufferTest, GrowsOneStrategyStepPerReallocation) {
    struct Case {
        const char* name;
        BufferAllocationStrategy strategy;
        std::uint32_t initialCapacity;
        std::vector<std::size_t> appends;
        // Expected request sizes in bytes. Items are one byte wide, so they equal the capacities
        // reached.
        std::vector<std::size_t> reallocations;
        std::uint32_t capacity;
    };
    // Linear adds the initial capacity at each step: 8 held plus 25 more need 33, reached through
    // 20, 30 and 40. Doubling needs one step for 65 bytes, 64 to 128, and seven steps for 8192.
    // Filling the capacity exactly causes no growth. Every step is a reallocation of its own, even
    // when a later one is already known to be needed.
    const Case cases[] = {
        {"linear from 8 held", BufferAllocationStrategy::Linear, 10, {8, 25}, {20, 30, 40}, 40},
        {"linear exact fit", BufferAllocationStrategy::Linear, 10, {10}, {}, 10},
        {"doubling one over", BufferAllocationStrategy::Doubling, 64, {64, 1}, {128}, 128},
        {"doubling to 8192",
         BufferAllocationStrategy::Doubling,
         64,
         {8192},
         {128, 256, 512, 1024, 2048, 4096, 8192},
         8192},
        {"none within", BufferAllocationStrategy::None, 16, {10, 6}, {}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the previous row's requests would still be in the list compared below.
        RecordingAllocator::reset();
        RecordedBuffer buffer(c.initialCapacity, c.strategy);
        std::vector<std::uint8_t> expected;
        for (std::size_t length : c.appends) {
            // Starts where the bytes so far end, so the expected content runs on across appends
            // and a piece written at the wrong offset shows up.
            std::vector<std::uint8_t> items =
                sequence(length, static_cast<std::uint8_t>(expected.size()));
            buffer.appendItems(items);
            expected.insert(expected.end(), items.begin(), items.end());
        }
        EXPECT_EQ(RecordingAllocator::reallocations, c.reallocations);
        EXPECT_EQ(buffer.currentCapacity(), c.capacity);
        EXPECT_EQ(buffer.length(), expected.size());
        EXPECT_EQ(textOf(buffer.toArray()), textOf(expected));
    }
}

TEST_F(AppendableBufferTest, NoneStrategyRefusesToGrow) {
    RecordedBuffer buffer(16, BufferAllocationStrategy::None);
    // Fills the buffer to its last byte, so a single further byte has to grow it.
    buffer.appendItems(sequence(16));
    try {
        buffer.appendItems(sequence(1));
        FAIL() << "appending past the capacity of a None buffer succeeded";
    } catch (const platform::AssertError& error) {
        EXPECT_EQ(error.message(),
                  "Cannot allocate more space to appendable buffer using None strategy.");
    }
    // The strategy refuses before the allocator is asked, so no request was recorded.
    EXPECT_TRUE(RecordingAllocator::reallocations.empty());
}

TEST_F(AppendableBufferTest, FailedReallocationFreesTheOldStorageOnce) {
    {
        // Lives in an inner block so that its destructor has run before the last check of the
        // count.
        RecordedBuffer buffer(64, BufferAllocationStrategy::Doubling);
        buffer.appendItems(sequence(64));
        // The 64 bytes already held stay allowed, but the step to 128 is refused.
        RecordingAllocator::refuseAbove = 64;
        try {
            buffer.appendItems(sequence(1));
            FAIL() << "a refused reallocation went unnoticed";
        } catch (const platform::AssertError& error) {
            EXPECT_EQ(error.message(), "Could not reallocate appendable buffer.");
        }
        // The buffer is still alive here, so this one release comes from the failed growth itself.
        // The refused reallocation left the old block valid, and it would leak otherwise.
        EXPECT_EQ(RecordingAllocator::releases, 1);
        // Length and capacity drop to 0 together with the storage, so nothing still describes the
        // freed block.
        EXPECT_EQ(buffer.length(), 0u);
        EXPECT_EQ(buffer.currentCapacity(), 0u);
        EXPECT_TRUE(buffer.toArray().empty());
    }
    // The destructor found no storage left to free.
    EXPECT_EQ(RecordingAllocator::releases, 1);
}

// Growing straight from no storage once doubled 0 into 0 and reallocated to 0 bytes, which
// frees the block, and then freed it a second time.
TEST_F(AppendableBufferTest, GrowingWithoutStorageStartsWithTheFirstAllocation) {
    RecordedBuffer buffer(64, BufferAllocationStrategy::Doubling);
    // No storage exists yet: the first block of 64 is allocated, which is not recorded, and then
    // doubled to 128 and 256 to hold 200.
    buffer.ensureCapacityFor(200);
    EXPECT_EQ(buffer.currentCapacity(), 256u);
    EXPECT_EQ(RecordingAllocator::reallocations, (std::vector<std::size_t>{128, 256}));

    // A failed growth leaves the buffer without storage too.
    RecordingAllocator::refuseAbove = 256;
    // 300 bytes need a step from 256 to 512, which the limit refuses; the block of 256 is freed on
    // the way out.
    EXPECT_THROW(buffer.ensureCapacityFor(300), platform::AssertError);
    EXPECT_EQ(RecordingAllocator::releases, 1);
    RecordingAllocator::refuseAbove = std::numeric_limits<std::size_t>::max();
    // Growth begins again at the initial capacity of 64, not at the 256 reached earlier, and 64 is
    // enough for 10.
    buffer.ensureCapacityFor(10);
    EXPECT_EQ(buffer.currentCapacity(), 64u);
    buffer.appendItems(sequence(10));
    EXPECT_EQ(textOf(buffer.toArray()), textOf(sequence(10)));
}

TEST_F(AppendableBufferTest, AllocationFailuresAreAssertions) {
    // Set before the buffer is built, outside the try: construction asks for no memory, so it
    // succeeds even now.
    RecordingAllocator::refuseAbove = 0;
    RecordedBuffer buffer(64, BufferAllocationStrategy::Doubling);
    try {
        // Even an empty append makes the first allocation, and so meets the refusal.
        buffer.appendItems({});
        FAIL() << "a refused first allocation went unnoticed";
    } catch (const platform::AssertError& error) {
        EXPECT_EQ(error.message(), "Failed to allocate appendable buffer.");
    }

    RecordingAllocator::refuseAbove = std::numeric_limits<std::size_t>::max();
    // The same buffer works once memory is granted again; a failed first allocation does not spoil
    // it.
    buffer.appendItems(sequence(3));
    // Refuses everything again, so the copy cannot get its 3 bytes although the buffer itself has
    // storage.
    RecordingAllocator::refuseAbove = 0;
    try {
        (void)buffer.toArrayCopy();
        FAIL() << "a refused copy went unnoticed";
    } catch (const platform::AssertError& error) {
        EXPECT_EQ(error.message(), "Could not allocate memory for arrayCopy.");
    }
}

// Capacities live in 32 bits: a step past them would wrap and let the copy overrun.
TEST_F(AppendableBufferTest, GrowthPast32BitsFailsInsteadOfWrapping) {
    // Address space only, never touched: the buffer must refuse before copying anything.
    constexpr std::size_t reserved = (std::size_t{1} << 32) + 1;
    // PROT_NONE makes any access to the region fault, so a buffer that began copying before its
    // size check would crash the test. MAP_NORESERVE avoids setting swap aside for more than 4
    // GiB.
    void* region =
        ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const auto* items = static_cast<const std::uint8_t*>(region);

    struct Case {
        const char* name;
        BufferAllocationStrategy strategy;
        std::uint32_t initialCapacity;
        std::size_t appendLength;
    };
    // The last length, 2^32, turns into 0 when cut to 32 bits and would then pass for an empty
    // append.
    const Case cases[] = {
        // Doubling from 2^31 would need 2^32.
        {"doubling past 2^31", BufferAllocationStrategy::Doubling, 1u << 31, (1u << 31) + 1},
        // One linear step from 3 * 2^30 reaches 6 * 2^30.
        {"linear past 2^32", BufferAllocationStrategy::Linear, 3u << 30, (3u << 30) + 1},
        {"append of 2^32", BufferAllocationStrategy::Doubling, 64, std::size_t{1} << 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAllocator::reset();
        // The fresh block is never written, so a tiny one stands in for the huge capacity.
        struct TinyBlockAllocator : RecordingAllocator {
            // Hides the inherited allocate and ignores the size asked for. Reallocation and
            // release are still the recording ones.
            static void* allocate(std::size_t) noexcept { return std::malloc(1); }
        };
        AppendableBuffer<std::uint8_t, TinyBlockAllocator> buffer(c.initialCapacity, c.strategy);
        try {
            buffer.appendItems(std::span<const std::uint8_t>(items, c.appendLength));
            FAIL() << "an append beyond 32 bits succeeded";
        } catch (const platform::AssertError& error) {
            EXPECT_EQ(error.message(), "Could not reallocate appendable buffer.");
        }
        // The size check comes before the allocator is asked, so no wrapped size was ever
        // requested.
        EXPECT_TRUE(RecordingAllocator::reallocations.empty());
        // The first block was allocated before the growth failed, and the failure freed it.
        EXPECT_EQ(RecordingAllocator::releases, 1);
        EXPECT_EQ(buffer.currentCapacity(), 0u);
    }
    ::munmap(region, reserved);
}

TEST_F(AppendableBufferTest, ResetStartsOverAndCopiesAreIndependent) {
    RecordedBuffer buffer(64, BufferAllocationStrategy::Doubling);
    // Grows the buffer to 512, so the return to 64 after the reset is visible.
    buffer.appendItems(sequence(300));
    // The copy is a block of its own that the caller owns; the buffer will not free it.
    std::span<std::uint8_t> copy = buffer.toArrayCopy();
    buffer.reset();
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.currentCapacity(), 64u);
    EXPECT_TRUE(buffer.toArray().empty());
    // Compared after the reset, when a span into the buffer's own storage would no longer be
    // valid.
    EXPECT_EQ(textOf(copy), textOf(sequence(300)));
    // Freed through the allocator that the buffer uses, since the block came from there.
    RecordingAllocator::release(copy.data());
}

// Refused by the constructor itself, unlike a lack of memory, which shows only at the first use.
TEST_F(AppendableBufferTest, InitialCapacityOfZeroIsRefused) {
    // It could never grow: every step would leave the capacity at 0.
    EXPECT_THROW(RecordedBuffer(0, BufferAllocationStrategy::Doubling), platform::AssertError);
}

} // namespace
