// Tests of many bytes at once, for the loops that run over every byte of a text (a party file,
// a log message): most of it holds nothing to look at, and most of a file's blanks are long
// runs of indentation, so it is passed over a block at a time instead of a byte at a time. A
// block is 16 bytes with SSE2 (every x86-64 processor has it) and 8 bytes of a machine word
// elsewhere.
//
//     Block block = byte_scan::load(text);
//     Marks marks = byte_scan::marksOf(byte_scan::equalTo(block, '"') | byte_scan::below(block,
//     0x20)); if (marks != 0) { ... text[byte_scan::firstMarkedByte(marks)] is the first such byte
//     ... }
//
// The marks of a block are non-zero exactly when a byte matches, and the first marked byte
// always matches. (With machine words, marks after it may be false, as a borrow runs on from a
// match, so only the first one is used.)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::byte_scan {

#if defined(__SSE2__)

inline constexpr std::size_t BLOCK_BYTES = 16;

// One lane per byte: 0xFF where a test holds, 0 elsewhere.
struct Block {
    __m128i lanes;
};
// One bit per byte, in memory order.
using Marks = std::uint32_t;

// The BLOCK_BYTES bytes at `bytes`, which must all be readable; no alignment needed.
inline Block load(const char* bytes) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))};
}

inline Block equalTo(Block block, unsigned char byte) {
    return {_mm_cmpeq_epi8(block.lanes, _mm_set1_epi8(static_cast<char>(byte)))};
}

// The bytes below `bound`, which is at least 1.
inline Block below(Block block, unsigned char bound) {
    __m128i highest = _mm_set1_epi8(static_cast<char>(bound - 1));
    return {_mm_cmpeq_epi8(_mm_min_epu8(block.lanes, highest), block.lanes)};
}

inline Block operator|(Block a, Block b) {
    return {_mm_or_si128(a.lanes, b.lanes)};
}

inline Marks marksOf(Block tested) {
    return static_cast<Marks>(_mm_movemask_epi8(tested.lanes));
}

// The bytes in which `a` and `b` differ.
inline Marks marksOfDifferences(Block a, Block b) {
    return ~marksOf(Block{_mm_cmpeq_epi8(a.lanes, b.lanes)}) & 0xFFFF;
}

// BLOCK_BYTES copies of `byte`.
inline Block filledWith(unsigned char byte) {
    return {_mm_set1_epi8(static_cast<char>(byte))};
}

inline void store(char* bytes, Block block) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), block.lanes);
}

inline std::size_t firstMarkedByte(Marks marks) {
    return static_cast<std::size_t>(std::countr_zero(marks));
}

#else

inline constexpr std::size_t BLOCK_BYTES = sizeof(std::uint64_t);

namespace detail {
inline constexpr std::uint64_t ONES = 0x0101010101010101;
inline constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
} // namespace detail

// The word itself; tests give the high bit of each matching byte.
struct Block {
    std::uint64_t word;
};
using Marks = std::uint64_t;

inline Block load(const char* bytes) {
    Block block;
    std::memcpy(&block.word, bytes, BLOCK_BYTES);
    return block;
}

// The bytes below `bound`, which is at least 1 and at most 0x80.
inline Block below(Block block, unsigned char bound) {
    // Subtracting sets a byte's high bit where it was below `bound`; ~word clears the bytes
    // whose own high bit was set, which are 0x80 and above.
    return {(block.word - detail::ONES * bound) & ~block.word & detail::HIGH_BITS};
}

inline Block equalTo(Block block, unsigned char byte) {
    return below(Block{block.word ^ (detail::ONES * byte)}, 1);
}

inline Block operator|(Block a, Block b) {
    return {a.word | b.word};
}

inline Marks marksOf(Block tested) {
    return tested.word;
}

inline Marks marksOfDifferences(Block a, Block b) {
    // Bytes differ when some bit does; fold the differing bits of each byte into its high bit
    // without a carry between bytes.
    std::uint64_t differs = a.word ^ b.word;
    return (((differs & ~detail::HIGH_BITS) + ~detail::HIGH_BITS) | differs) & detail::HIGH_BITS;
}

inline Block filledWith(unsigned char byte) {
    return {detail::ONES * byte};
}

inline void store(char* bytes, Block block) {
    std::memcpy(bytes, &block.word, BLOCK_BYTES);
}

inline std::size_t firstMarkedByte(Marks marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
    }
}

#endif

// The bytes of `block` other than `byte`.
inline Marks marksOfOtherThan(Block block, unsigned char byte) {
    return marksOfDifferences(block, filledWith(byte));
}

// Copies `count` bytes, at most two blocks, by whole blocks: both sides need room for two
// blocks, and the bytes copied past `count` are left over. Cheaper than a call for the short
// pieces that make up most of a text.
inline void copyShort(char* to, const char* from, std::size_t count) {
    store(to, load(from));
    if (count > BLOCK_BYTES) {
        store(to + BLOCK_BYTES, load(from + BLOCK_BYTES));
    }
}

} // namespace platform::byte_scan
