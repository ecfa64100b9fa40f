#pragma once

// An output stream that collects everything written to it in memory.
//
//     auto output = streams::types::array::byteArrayOutputStream();
//     (void)output.writeToStream(bytes); // never fails
//     std::vector<std::uint8_t> copy = output.toArray();

#include "streams/utils.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace streams::types::array {

/// The first allocation of a factory-made stream, and the base of its doubling growth.
inline constexpr std::uint32_t ARRAY_OUTPUT_STREAM_INITIAL_CAPACITY = 64;

/// Appends every write to an `AppendableBuffer` it owns. Writes never return an error; running
/// out of memory is an `platform::AssertError` (see `AppendableBuffer`).
///
/// Moved, never copied: moving transfers the storage. One owner, one thread at a time.
template <typename E>
class ArrayOutputStream {
public:
    explicit ArrayOutputStream(utils::AppendableBuffer<E> buffer)
        : buffer(std::move(buffer)) {}

    /// Appends `items`; the count is always their number.
    utils::CountResult writeToStream(std::span<const E> items) {
        buffer.appendItems(items);
        return static_cast<std::uint32_t>(items.size());
    }

    /// A copy of everything written so far, independent of the stream.
    std::vector<E> toArray() const {
        std::span<const E> view = toArrayRaw();
        return std::vector<E>(view.begin(), view.end());
    }

    /// Everything written so far, inside the stream's storage; valid until the next write,
    /// `reset` or the stream's destruction.
    std::span<const E> toArrayRaw() const noexcept { return buffer.toArray(); }

    /// Discards everything written and starts over with fresh storage.
    void reset() { buffer.reset(); }

    utils::AppendableBuffer<E> buffer;
};

/// A new stream with no storage yet that grows by doubling from 64 elements.
template <typename E>
ArrayOutputStream<E> arrayOutputStreamFor() {
    return ArrayOutputStream<E>(utils::AppendableBuffer<E>(
        ARRAY_OUTPUT_STREAM_INITIAL_CAPACITY, utils::BufferAllocationStrategy::Doubling));
}

inline ArrayOutputStream<std::uint8_t> byteArrayOutputStream() {
    return arrayOutputStreamFor<std::uint8_t>();
}

} // namespace streams::types::array
