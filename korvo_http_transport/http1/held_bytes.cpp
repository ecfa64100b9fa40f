#include "korvo_http_transport/http1/held_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace korvo_http_transport::http1::held_bytes {

namespace {

// The most room a block keeps ahead of its bytes after it has grown.
constexpr std::size_t MAX_GROWTH_ROOM = 16 * 1024;

} // namespace

HeldBytes::HeldBytes(const HeldBytes& other) {
    if (!other.empty()) {
        append(other.bytes());
    }
}

HeldBytes& HeldBytes::operator=(const HeldBytes& other) {
    if (this != &other) {
        HeldBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : storage(std::move(other.storage))
    , capacity(std::exchange(other.capacity, 0))
    , begin(std::exchange(other.begin, 0))
    , end(std::exchange(other.end, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
    storage = std::move(other.storage);
    capacity = std::exchange(other.capacity, 0);
    begin = std::exchange(other.begin, 0);
    end = std::exchange(other.end, 0);
    return *this;
}

void HeldBytes::append(std::span<const std::uint8_t> piece) {
    if (piece.empty()) {
        return;
    }
    if (capacity - end < piece.size()) {
        std::size_t needed = size() + piece.size();
        if (needed < size()) {
            throw std::bad_alloc(); // more than memory can hold
        }
        std::size_t room = empty() ? 0 : std::min(needed / 8, MAX_GROWTH_ROOM);
        moveInto(needed + room);
    }
    std::memcpy(storage.get() + end, piece.data(), piece.size());
    end += piece.size();
}

void HeldBytes::consume(std::size_t count) noexcept {
    begin += std::min(count, size());
    if (begin == end) {
        storage.reset();
        capacity = begin = end = 0;
        return;
    }
    if (begin >= capacity / 2) {
        try {
            moveInto(size());
        } catch (const std::bad_alloc&) {
            // The bytes stay where they are; the room comes back with the next move.
        }
    }
}

std::size_t HeldBytes::takeFront(std::span<std::uint8_t> buffer) noexcept {
    std::size_t count = std::min(buffer.size(), size());
    if (count == 0) {
        return 0;
    }
    std::memcpy(buffer.data(), storage.get() + begin, count);
    consume(count);
    return count;
}

void HeldBytes::moveInto(std::size_t newCapacity) {
    // Uninitialised: every byte is written before it is read.
    std::unique_ptr<std::uint8_t[]> moved(new std::uint8_t[newCapacity]);
    std::size_t held = size();
    if (held != 0) {
        std::memcpy(moved.get(), storage.get() + begin, held);
    }
    storage = std::move(moved);
    capacity = newCapacity;
    begin = 0;
    end = held;
}

} // namespace korvo_http_transport::http1::held_bytes
