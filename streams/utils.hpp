#pragma once

// Result values of the stream library (`Either`, `Optional`), the chunk-size parser and the
// growable buffer behind the array output stream.
//
//     streams::utils::CountResult result = stream.readFromStream(buffer);
//     if (result.hasError()) {
//         return result.error();
//     }
//     consume(buffer.first(result.count()));

#include "platform/exception.hpp"
#include "streams/primitives.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace streams::utils {

using primitives::StreamError;

namespace detail {

/// A member name given as a template argument: `Either<std::uint32_t, "count", ...>`.
template <std::size_t N>
struct MemberName {
    char text[N];

    constexpr MemberName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

[[noreturn]] inline void failMemberAccess(std::string_view wanted, std::string_view held) {
    std::string message = "Cannot read \"";
    message.append(wanted).append("\" of an Either that holds \"").append(held).append("\".");
    platform::assertFailure(std::move(message));
}

} // namespace detail

/// Holds exactly one of two members: the success value under its own name (`count`, `value`,
/// `request` or `headers`) or the failure under the name `error`. `hasError` tells which.
///
/// A default `Either` holds the first member at its type's default (a count of 0). Reading the
/// member that is not held is a programming error and fails with `platform::AssertError`.
/// Ignoring an `Either` draws a warning; where a result really does not matter, cast it to void
/// and say why.
template <typename A, detail::MemberName NameA, typename B, detail::MemberName NameB>
class [[nodiscard]] Either {
    static constexpr std::string_view NAME_A = NameA.view();
    static constexpr std::string_view NAME_B = NameB.view();
    static_assert(NAME_A == "count" || NAME_A == "value" || NAME_A == "request" ||
                      NAME_A == "headers",
                  "the first member of an Either is named count, value, request or headers");
    static_assert(NAME_B == "error", "the second member of an Either is named error");

public:
    Either() = default;
    Either(A first)
        : held(std::in_place_index<0>, std::move(first)) {}
    Either(B second)
        : held(std::in_place_index<1>, std::move(second)) {}

    bool hasError() const noexcept { return held.index() == 1; }

    const A& count() const& requires(NAME_A == "count") { return first(); }
    A count() && requires(NAME_A == "count") { return std::move(first()); }
    const A& value() const& requires(NAME_A == "value") { return first(); }
    A value() && requires(NAME_A == "value") { return std::move(first()); }
    const A& request() const& requires(NAME_A == "request") { return first(); }
    A request() && requires(NAME_A == "request") { return std::move(first()); }
    const A& headers() const& requires(NAME_A == "headers") { return first(); }
    A headers() && requires(NAME_A == "headers") { return std::move(first()); }

    const B& error() const& { return second(); }
    B error() && { return std::move(second()); }

private:
    const A& first() const {
        if (held.index() != 0) [[unlikely]] {
            detail::failMemberAccess(NAME_A, NAME_B);
        }
        return *std::get_if<0>(&held);
    }
    A& first() { return const_cast<A&>(std::as_const(*this).first()); }

    const B& second() const {
        if (held.index() != 1) [[unlikely]] {
            detail::failMemberAccess(NAME_B, NAME_A);
        }
        return *std::get_if<1>(&held);
    }
    B& second() { return const_cast<B&>(std::as_const(*this).second()); }

    std::variant<A, B> held;
};

/// The result of every `readFromStream` and `writeToStream`: the number of elements moved, or
/// the failure.
using CountResult = Either<std::uint32_t, "count", StreamError, "error">;

/// The result of reading one value (a scalar, a text, ...).
template <typename T>
using ValueResult = Either<T, "value", StreamError, "error">;

/// A value that may be absent; both fields are public. Closing a stream and writing a scalar
/// return `Optional<StreamError>`, absent meaning success.
template <typename T>
struct [[nodiscard]] Optional {
    bool present = false;
    T value{};

    constexpr Optional() = default;
    constexpr Optional(T value)
        : present(true)
        , value(std::move(value)) {}

    constexpr bool notPresent() const noexcept { return !present; }
};

using OptionalError = Optional<StreamError>;

/// Parses hexadecimal digits (either case) into a 32-bit value. Any other character, a sign or
/// a blank included, makes the result absent; an empty span gives 0. The value keeps only its
/// low 32 bits, so only the last eight digits count.
constexpr Optional<std::uint32_t> readHexString(std::span<const char> chars) {
    std::uint32_t value = 0;
    for (char c : chars) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return {};
        }
        value = (value << 4) | digit;
    }
    return value;
}

/// How an `AppendableBuffer` grows when an append needs more room.
enum class BufferAllocationStrategy : std::uint32_t {
    Linear = 0,   ///< capacity + initialCapacity
    Doubling = 1, ///< capacity * 2
    None = 2,     ///< never grows: needing more than initialCapacity is an assertion failure
};

/// The platform's allocator: `malloc`, `realloc` and `free`.
struct MallocAllocator {
    static void* allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
    static void* reallocate(void* block, std::size_t bytes) noexcept {
        return std::realloc(block, bytes);
    }
    static void release(void* block) noexcept { std::free(block); }
};

/// A growable array of trivially copyable elements in memory from `Allocator` (by default
/// `malloc`), grown by reallocation one strategy step at a time.
///
/// The buffer owns its storage and is moved, never copied. Capacity and length are 32-bit:
/// a growth step whose capacity would not fit, or an append of 2^32 elements or more, fails
/// like a failed reallocation. Failures of memory and of the `None` strategy are
/// `platform::AssertError`s, never stream errors; after a failed growth the buffer holds no
/// storage and its old storage has been freed once.
///
/// One owner, one thread at a time.
template <typename E, typename Allocator = MallocAllocator>
class AppendableBuffer {
    static_assert(std::is_trivially_copyable_v<E>, "elements are copied as raw memory");

public:
    /// Allocates nothing yet; the first append does. An initial capacity of 0 could never grow.
    AppendableBuffer(std::uint32_t initialCapacity, BufferAllocationStrategy allocationStrategy)
        : allocationStrategy(allocationStrategy)
        , initialCapacity(initialCapacity) {
        if (initialCapacity == 0) {
            platform::assertFailure("Appendable buffer needs an initial capacity of at least 1.");
        }
    }

    AppendableBuffer(AppendableBuffer&& other) noexcept
        : ptr(std::exchange(other.ptr, nullptr))
        , allocationStrategy(other.allocationStrategy)
        , initialCapacity(other.initialCapacity)
        , capacity(std::exchange(other.capacity, 0))
        , nextIndex(std::exchange(other.nextIndex, 0)) {}

    AppendableBuffer& operator=(AppendableBuffer&& other) noexcept {
        if (this != &other) {
            Allocator::release(ptr);
            ptr = std::exchange(other.ptr, nullptr);
            allocationStrategy = other.allocationStrategy;
            initialCapacity = other.initialCapacity;
            capacity = std::exchange(other.capacity, 0);
            nextIndex = std::exchange(other.nextIndex, 0);
        }
        return *this;
    }

    AppendableBuffer(const AppendableBuffer&) = delete;
    AppendableBuffer& operator=(const AppendableBuffer&) = delete;

    ~AppendableBuffer() { Allocator::release(ptr); }

    /// Appends `items` after the held elements. Even an empty append makes the first
    /// allocation.
    void appendItems(std::span<const E> items) {
        if (ptr == nullptr) {
            reset();
        }
        if (items.size() > std::numeric_limits<std::uint32_t>::max()) {
            failGrowth();
        }
        auto length = static_cast<std::uint32_t>(items.size());
        ensureCapacityFor(length);
        if (length != 0) {
            std::memcpy(ptr + nextIndex, items.data(), std::size_t{length} * sizeof(E));
        }
        nextIndex += length;
    }

    /// The held elements inside the buffer's own storage; valid until the next append, reset or
    /// destruction.
    std::span<const E> toArray() const noexcept { return {ptr, nextIndex}; }

    /// A copy of the held elements in a new block that the caller releases with
    /// `Allocator::release` (`free` for the default allocator).
    std::span<E> toArrayCopy() const {
        // At least one byte, so an empty copy is never mistaken for a failed allocation.
        auto* copy = static_cast<E*>(
            Allocator::allocate(std::max<std::size_t>(std::size_t{nextIndex} * sizeof(E), 1)));
        if (copy == nullptr) {
            platform::assertFailure("Could not allocate memory for arrayCopy.");
        }
        if (nextIndex != 0) {
            std::memcpy(copy, ptr, std::size_t{nextIndex} * sizeof(E));
        }
        return {copy, nextIndex};
    }

    std::uint32_t length() const noexcept { return nextIndex; }
    std::uint32_t currentCapacity() const noexcept { return capacity; }

    /// Drops the held elements and starts over with a fresh block of `initialCapacity`.
    void reset() {
        Allocator::release(ptr);
        ptr = static_cast<E*>(Allocator::allocate(std::size_t{initialCapacity} * sizeof(E)));
        if (ptr == nullptr) {
            capacity = 0;
            nextIndex = 0;
            platform::assertFailure("Failed to allocate appendable buffer.");
        }
        capacity = initialCapacity;
        nextIndex = 0;
    }

    /// Grows the storage, one strategy step per reallocation, until `count` more elements fit;
    /// a buffer without storage first makes its first allocation.
    void ensureCapacityFor(std::uint32_t count) {
        // Without storage there is nothing to grow from: doubling 0 stays 0, and reallocating
        // to 0 bytes frees the block behind the buffer's back. Start as an append does.
        if (ptr == nullptr) {
            reset();
        }
        while (capacity - nextIndex < count) {
            std::uint64_t next = 0;
            switch (allocationStrategy) {
            case BufferAllocationStrategy::Linear:
                next = std::uint64_t{capacity} + initialCapacity;
                break;
            case BufferAllocationStrategy::Doubling:
                next = std::uint64_t{capacity} * 2;
                break;
            case BufferAllocationStrategy::None:
                platform::assertFailure(
                    "Cannot allocate more space to appendable buffer using None strategy.");
            }
            // A capacity past 32 bits would wrap around and let an append overrun the storage.
            if (next > std::numeric_limits<std::uint32_t>::max()) {
                failGrowth();
            }
            auto* grown = static_cast<E*>(Allocator::reallocate(ptr, next * sizeof(E)));
            if (grown == nullptr) {
                failGrowth();
            }
            ptr = grown;
            capacity = static_cast<std::uint32_t>(next);
        }
    }

private:
    [[noreturn]] void failGrowth() {
        Allocator::release(ptr);
        ptr = nullptr;
        capacity = 0;
        nextIndex = 0;
        platform::assertFailure("Could not reallocate appendable buffer.");
    }

    E* ptr = nullptr;
    BufferAllocationStrategy allocationStrategy;
    std::uint32_t initialCapacity;
    std::uint32_t capacity = 0;
    std::uint32_t nextIndex = 0;
};

} // namespace streams::utils
