#pragma once

// Bytes that the server holds for one connection: what its client has sent and a worker will
// read, or what a worker has written and the client has not taken yet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvo_http_transport::http1::held_bytes {

/// A queue of bytes in one block: appended at the back, taken from the front.
///
/// Its memory stays close to what it holds, since the accept loop counts it against one budget
/// for every connection it holds: a first append takes exactly what it needs; later growth adds
/// an eighth, at most 16 KiB, so that a client sending in small pieces does not make every
/// piece copy the whole; bytes taken from the front give their room back once they are half
/// the block, and all of it when nothing is left.
///
/// A value: a copy holds copies of the bytes. One thread at a time. Running out of memory
/// throws `std::bad_alloc` and leaves the bytes as they were.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(const HeldBytes& other);
    HeldBytes& operator=(const HeldBytes& other);
    HeldBytes(HeldBytes&& other) noexcept;
    HeldBytes& operator=(HeldBytes&& other) noexcept;
    ~HeldBytes() = default;

    std::size_t size() const noexcept { return end - begin; }
    bool empty() const noexcept { return begin == end; }
    /// The bytes of memory its block takes.
    std::size_t memory() const noexcept { return capacity; }
    /// The bytes held, in order.
    std::span<const std::uint8_t> bytes() const noexcept {
        return {storage.get() + begin, end - begin};
    }

    void append(std::span<const std::uint8_t> piece);
    /// Drops the first `count` bytes (at most all of them).
    void consume(std::size_t count) noexcept;
    /// Copies the first bytes into `buffer`, as many as fit, and drops them; how many.
    std::size_t takeFront(std::span<std::uint8_t> buffer) noexcept;

private:
    void moveInto(std::size_t newCapacity);

    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

} // namespace korvo_http_transport::http1::held_bytes
