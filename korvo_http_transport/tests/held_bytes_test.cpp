#include "korvo_http_transport/http1/held_bytes.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

namespace {

using korvo_http_transport::http1::held_bytes::HeldBytes;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(const HeldBytes& held) {
    auto bytes = held.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whatever mix of appends and takes, the bytes come out in the order they went in, and the
// block stays close to what it holds: a first piece takes exactly its size, growth adds an
// eighth (at most 16 KiB), and taking half of the block or all of it gives the room back.
TEST(HeldBytes, KeepsOrderAndSizesItsMemoryToWhatItHolds) {
    HeldBytes held;
    std::string expected;
    std::uint32_t next = 0;
    auto piece = [&](std::size_t size) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
            text += static_cast<char>('a' + next++ % 26);
        }
        return text;
    };
    for (std::size_t size : {1000, 1, 64 * 1024, 7, 200 * 1024, 3}) {
        std::string text = piece(size);
        held.append(bytesOf(text));
        expected += text;
        ASSERT_EQ(textOf(held), expected);
        EXPECT_LE(held.memory(), held.size() + std::min<std::size_t>(held.size() / 8, 16 * 1024));
    }
    std::vector<std::uint8_t> out(100 * 1024);
    while (!held.empty()) {
        std::size_t taken = held.takeFront(out);
        ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken)),
                  expected.substr(0, taken));
        expected.erase(0, taken);
        EXPECT_EQ(textOf(held), expected);
        // Bytes taken from the front keep their room only while they are less than half.
        EXPECT_LE(held.memory(), 2 * held.size() + 16 * 1024 + 1);
    }
    EXPECT_EQ(held.memory(), 0u);
    EXPECT_EQ(held.takeFront(out), 0u);
}

TEST(HeldBytes, CopiesAreIndependentAndMovesLeaveNothing) {
    HeldBytes held;
    held.append(bytesOf("hello"));
    HeldBytes copy = held;
    copy.consume(2);
    EXPECT_EQ(textOf(held), "hello");
    EXPECT_EQ(textOf(copy), "llo");
    HeldBytes moved = std::move(held);
    EXPECT_EQ(textOf(moved), "hello");
    EXPECT_TRUE(held.empty()); // NOLINT(bugprone-use-after-move): a moved-from queue is empty
    EXPECT_EQ(held.memory(), 0u);
}

} // namespace
