/*
 * Drives the growable byte sink with writes of chosen sizes and checks the returned counts, the
 * capacity after each write and the bytes gathered. The contents are read back both through
 * `toArray` and through `toArrayRaw`, whose address also shows where the storage lies. Every test
 * builds its own stream, so the tests share no state.
 */
#include "streams/types/array.hpp"

#include "streams/tests/test_streams.hpp"

#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using streams::testing::HoldsCount;
using streams::testing::textOf;
using streams::types::array::byteArrayOutputStream;

std::vector<std::uint8_t> filled(std::size_t length, char c) {
    return std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(c));
}

TEST(ArrayOutputStreamTest, GrowsByDoublingFrom64) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;
        std::vector<std::uint32_t> capacities; // after each write
    };
    // `writes` and `capacities` run in step: {64, 1} fills the first block exactly and still
    // reports 64, then the 65th byte doubles it to 128. A single write of 200 passes 64 and 128
    // and ends at 256.
    const Case cases[] = {
        {"first write allocates 64", {10}, {64}},
        {"empty write allocates too", {0}, {64}},
        {"one past the first block", {64, 1}, {64, 128}},
        {"several steps in one write", {200}, {256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = byteArrayOutputStream();
        EXPECT_EQ(stream.buffer.currentCapacity(), 0u);
        std::string expected;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            // A letter per write makes bytes lost or overwritten during growth visible: {64, 1}
            // must read back as 64 times 'a' and one 'b'.
            char fill = static_cast<char>('a' + i);
            EXPECT_THAT(stream.writeToStream(filled(c.writes[i], fill)), HoldsCount(c.writes[i]));
            expected.append(c.writes[i], fill);
            EXPECT_EQ(stream.buffer.currentCapacity(), c.capacities[i]);
        }
        EXPECT_EQ(textOf(stream.toArray()), expected);
        EXPECT_EQ(textOf(stream.toArrayRaw()), expected);
    }
}

TEST(ArrayOutputStreamTest, ToArrayIsACopyAndResetStartsOver) {
    auto stream = byteArrayOutputStream();
    EXPECT_TRUE(stream.toArray().empty());
    EXPECT_TRUE(stream.toArrayRaw().empty());

    ASSERT_THAT(stream.writeToStream(filled(300, 'x')), HoldsCount(300));
    std::vector<std::uint8_t> copy = stream.toArray();
    stream.reset();
    EXPECT_EQ(stream.buffer.length(), 0u);
    // 300 bytes had doubled the capacity to 512, so 64 shows that the reset goes back to the first
    // block.
    EXPECT_EQ(stream.buffer.currentCapacity(), 64u);
    EXPECT_TRUE(stream.toArray().empty());
    EXPECT_EQ(textOf(copy), std::string(300, 'x'));

    ASSERT_THAT(stream.writeToStream(filled(2, 'y')), HoldsCount(2));
    EXPECT_EQ(textOf(stream.toArrayRaw()), "yy");
}

TEST(ArrayOutputStreamTest, MovingTransfersTheStorage) {
    auto stream = byteArrayOutputStream();
    ASSERT_THAT(stream.writeToStream(filled(5, 'm')), HoldsCount(5));
    // Taken before the move: the same address afterwards means the storage changed owner and was
    // not copied.
    const std::uint8_t* storage = stream.toArrayRaw().data();
    auto moved = std::move(stream);
    EXPECT_EQ(moved.toArrayRaw().data(), storage);
    EXPECT_EQ(textOf(moved.toArrayRaw()), "mmmmm");
}

} // namespace
