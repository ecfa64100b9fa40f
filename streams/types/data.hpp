#pragma once

// Fixed-size values over a byte stream, in a byte order chosen when the data stream is made.
//
//     auto input = streams::types::data::dataInputStreamFor(inputStream, Endianness::BigEndian);
//     streams::utils::ValueResult<std::uint16_t> length = input.readFromStream<std::uint16_t>();
//
// Every scalar is exactly one call of the underlying stream; a short read or write is not
// repeated but reported with the number of bytes moved as its code. Errors of the underlying
// stream pass through unchanged.

#include "streams/interfaces.hpp"
#include "streams/primitives.hpp"
#include "streams/types/array.hpp"
#include "streams/utils.hpp"

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace streams::types::data {

/// The order of a value's bytes on the wire.
enum class Endianness : std::uint32_t {
    BigEndian = 0,    ///< most significant byte first: network order
    LittleEndian = 1, ///< least significant byte first
};

/// The byte order of the processor this is built for.
inline constexpr Endianness HOST_ENDIANNESS =
    std::endian::native == std::endian::big ? Endianness::BigEndian : Endianness::LittleEndian;

/// Reverses the bytes of one scalar of type T in place when the two orders differ. Its own
/// inverse, so which order is the source does not matter.
template <typename T>
constexpr void ensureByteOrder(std::span<std::uint8_t, sizeof(T)> bytes, Endianness sourceOrder,
                               Endianness targetOrder) {
    if (sourceOrder == targetOrder) {
        return;
    }
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
        std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    }
}

namespace detail {

template <typename T>
concept Scalar = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <typename T>
struct StaticArrayTraits : std::false_type {};
template <typename E, std::size_t K>
struct StaticArrayTraits<std::array<E, K>> : std::true_type {
    using Element = E;
};

template <typename T>
concept StaticArray = StaticArrayTraits<T>::value && Scalar<typename StaticArrayTraits<T>::Element>;

template <typename T>
concept ReadableValue = Scalar<T> || StaticArray<T>;

template <Scalar T>
constexpr std::string_view scalarTypeName() {
    if constexpr (sizeof(T) == 1) {
        return "ubyte";
    } else if constexpr (sizeof(T) == 2) {
        return "ushort";
    } else if constexpr (sizeof(T) == 4) {
        return "uint";
    } else {
        return "ulong";
    }
}

template <typename P>
struct Pointee {
    using Type = void;
};
template <typename T>
struct Pointee<T*> {
    using Type = std::remove_cv_t<T>;
};
template <typename T>
struct Pointee<std::shared_ptr<T>> {
    using Type = std::remove_cv_t<T>;
};

/// The stream's name in failure messages. Raw and shared pointers to the byte interfaces and
/// to the byte array stream have fixed names; any other stream is "stream".
template <typename S>
constexpr std::string_view streamTypeName() {
    using Stream = typename Pointee<S>::Type;
    if constexpr (std::same_as<Stream, interfaces::InputStream>) {
        return "InputStream!ubyte*";
    } else if constexpr (std::same_as<Stream, interfaces::OutputStream>) {
        return "OutputStream!ubyte*";
    } else if constexpr (std::same_as<Stream, array::ArrayOutputStream<std::uint8_t>>) {
        return "ArrayOutputStream!ubyte*";
    } else {
        return "stream";
    }
}

// Built once per value and stream type: errors carry constant text.
template <Scalar T, typename S>
const std::string& readFailureMessage() {
    static const std::string message = std::string("Failed to read scalar value of type \"")
                                           .append(scalarTypeName<T>())
                                           .append("\" from stream of type \"")
                                           .append(streamTypeName<S>())
                                           .append("\".");
    return message;
}

template <Scalar T, typename S>
const std::string& writeFailureMessage() {
    static const std::string message = std::string("Failed to write scalar value of type \"")
                                           .append(scalarTypeName<T>())
                                           .append("\" to stream of type \"")
                                           .append(streamTypeName<S>())
                                           .append("\".");
    return message;
}

} // namespace detail

/// Reads scalars and fixed arrays of scalars from `stream`, a non-owning pointer (or a
/// `std::shared_ptr`) to a byte input stream. Holds nothing but its two fields: make one for
/// a field and drop it. One thread at a time.
template <interfaces::InputStreamLike S>
class DataInputStream {
public:
    DataInputStream(S stream, Endianness endianness)
        : stream(std::move(stream))
        , endianness(endianness) {}

    /// One read of the underlying stream with `buffer`, returned unchanged and unconverted.
    utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        return interfaces::detail::streamOf(stream).readFromStream(buffer);
    }

    /// One value of type T: a scalar, or a `std::array` of scalars read element by element.
    template <detail::ReadableValue T>
    utils::ValueResult<T> readFromStream() {
        if constexpr (detail::Scalar<T>) {
            return readScalar<T>();
        } else {
            return readStaticArray<T>();
        }
    }

    /// One underlying read of sizeof(T) bytes. Fewer bytes fail with the read message for T and
    /// the count read as code; those bytes are consumed and dropped.
    template <detail::Scalar T>
    utils::ValueResult<T> readScalar() {
        std::array<std::uint8_t, sizeof(T)> bytes{};
        utils::CountResult result = readFromStream(std::span<std::uint8_t>(bytes));
        if (result.hasError()) {
            return std::move(result).error();
        }
        if (result.count() != sizeof(T)) {
            return primitives::StreamError(detail::readFailureMessage<T, S>(),
                                           static_cast<std::int32_t>(result.count()));
        }
        ensureByteOrder<T>(bytes, endianness, HOST_ENDIANNESS);
        return std::bit_cast<T>(bytes);
    }

    /// The elements in stream order, each converted by its own size; the array as a whole is
    /// never reordered. The first failing element's error is returned and the earlier ones are
    /// dropped.
    template <detail::StaticArray T>
    utils::ValueResult<T> readStaticArray() {
        using Element = typename detail::StaticArrayTraits<T>::Element;
        T elements{};
        for (Element& element : elements) {
            utils::ValueResult<Element> result = readScalar<Element>();
            if (result.hasError()) {
                return std::move(result).error();
            }
            element = result.value();
        }
        return elements;
    }

    S stream;
    Endianness endianness;
};

/// Writes scalars to `stream`, a non-owning pointer (or a `std::shared_ptr`) to a byte output
/// stream. Holds nothing but its two fields. One thread at a time.
template <interfaces::OutputStreamLike S>
class DataOutputStream {
public:
    DataOutputStream(S stream, Endianness endianness)
        : stream(std::move(stream))
        , endianness(endianness) {}

    /// One write of the underlying stream with `buffer`, returned unchanged.
    utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        return interfaces::detail::streamOf(stream).writeToStream(buffer);
    }

    /// Writes `value`; absent on success.
    template <detail::Scalar T>
    utils::OptionalError writeToStream(T value) {
        return writeScalar(value);
    }

    /// One underlying write of sizeof(T) bytes. A short write fails with the write message for
    /// T and the count written as code; what was written stays written.
    template <detail::Scalar T>
    utils::OptionalError writeScalar(T value) {
        auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
        ensureByteOrder<T>(bytes, endianness, HOST_ENDIANNESS);
        utils::CountResult result = writeToStream(std::span<const std::uint8_t>(bytes));
        if (result.hasError()) {
            return std::move(result).error();
        }
        if (result.count() != sizeof(T)) {
            return primitives::StreamError(detail::writeFailureMessage<T, S>(),
                                           static_cast<std::int32_t>(result.count()));
        }
        return {};
    }

    S stream;
    Endianness endianness;
};

template <interfaces::InputStreamLike S>
DataInputStream<S> dataInputStreamFor(S stream, Endianness endianness) {
    return DataInputStream<S>(std::move(stream), endianness);
}

template <interfaces::OutputStreamLike S>
DataOutputStream<S> dataOutputStreamFor(S stream, Endianness endianness) {
    return DataOutputStream<S>(std::move(stream), endianness);
}

} // namespace streams::types::data
