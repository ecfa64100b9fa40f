#pragma once

// The run-time stream interfaces and the adapters that present a concrete stream through them.
//
// Concrete streams (socket, buffered, chunked, array, data) are plain values with non-virtual
// `readFromStream`, `writeToStream` and `closeStream`, used directly by generic code. Where the
// concrete type has to be hidden, an adapter wraps the stream:
//
//     std::shared_ptr<streams::interfaces::InputStream> body =
//         streams::interfaces::inputStreamObjectFor(bufferedStream); // a shared_ptr or pointer
//
// An adapter over a raw pointer does not own the stream: its creator keeps the stream alive
// while the adapter is used. An adapter over a `std::shared_ptr` keeps the stream alive itself;
// an adapter over a value owns its copy, and only that copy advances.
//
// A holder that must be able to end the stream beneath (a WebSocket connection ending its
// socket) takes `closableInputStreamObjectFor` instead, whose adapter is also a
// `ClosableStream` when the stream can close.

#include "streams/primitives.hpp"
#include "streams/utils.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace streams::interfaces {

using primitives::StreamError;
using utils::CountResult;
using utils::OptionalError;

/// A source of elements. `readFromStream` writes at most `buffer.size()` elements to the start
/// of `buffer` and blocks until it has at least one, the end of the stream or an error. A count
/// of 0 for a non-empty buffer means the end; a shorter count is no error; an empty buffer
/// gives 0 and touches nothing. After an error the buffer's contents are unspecified and the
/// stream is to be treated as failed.
template <typename E>
class BasicInputStream {
public:
    virtual ~BasicInputStream() = default;
    virtual CountResult readFromStream(std::span<E> buffer) = 0;
};

/// A sink of elements. `writeToStream` writes elements from the start of `buffer` and returns
/// how many it took; a short count is no error and is not retried, so callers that need every
/// element written compare the count themselves.
template <typename E>
class BasicOutputStream {
public:
    virtual ~BasicOutputStream() = default;
    virtual CountResult writeToStream(std::span<const E> buffer) = 0;
};

using InputStream = BasicInputStream<std::uint8_t>;
using OutputStream = BasicOutputStream<std::uint8_t>;

/// A stream whose resource can be released. Not a base of `InputStream` or `OutputStream`:
/// holders ask for it at run time. Of this library's adapters only `ClosableInputStreamObject`
/// is one.
class ClosableStream {
public:
    virtual ~ClosableStream() = default;
    virtual OptionalError closeStream() = 0;
};

/// A stream that can push out what it holds back. Nothing in the library implements it.
class FlushableStream {
public:
    virtual ~FlushableStream() = default;
    virtual OptionalError flushStream() = 0;
};

namespace detail {

/// Raw and smart pointers are followed; anything else is the stream itself.
template <typename S>
concept PointerToStream = std::is_pointer_v<S> || requires(S& holder) {
    typename S::element_type;
    *holder;
};

template <typename S>
constexpr decltype(auto) streamOf(S& holder) {
    if constexpr (PointerToStream<S>) {
        return *holder;
    } else {
        return (holder);
    }
}

} // namespace detail

/// A stream, or a pointer to one, that reads elements of type E.
template <typename S, typename E = std::uint8_t>
concept InputStreamLike = requires(S& holder, std::span<E> buffer) {
    { detail::streamOf(holder).readFromStream(buffer) } -> std::same_as<CountResult>;
};

/// A stream, or a pointer to one, that writes elements of type E.
template <typename S, typename E = std::uint8_t>
concept OutputStreamLike = requires(S& holder, std::span<const E> buffer) {
    { detail::streamOf(holder).writeToStream(buffer) } -> std::same_as<CountResult>;
};

/// A stream, or a pointer to one, that can be closed.
template <typename S>
concept ClosableStreamLike = requires(S& holder) {
    { detail::streamOf(holder).closeStream() } -> std::same_as<OptionalError>;
};

/// Presents the stream `stream` (a raw pointer, a `std::shared_ptr` or a value) as an
/// `InputStream`. Every call is forwarded and its result returned unchanged.
template <typename S, typename E = std::uint8_t>
requires InputStreamLike<S, E>
class InputStreamObject final : public BasicInputStream<E> {
public:
    explicit InputStreamObject(S stream)
        : stream(std::move(stream)) {}

    CountResult readFromStream(std::span<E> buffer) override {
        return detail::streamOf(stream).readFromStream(buffer);
    }

    /// Reachable only through the adapter's own type: the adapter is not a `ClosableStream`.
    OptionalError closeStream() requires ClosableStreamLike<S> {
        return detail::streamOf(stream).closeStream();
    }

    S stream;
};

/// Like `InputStreamObject`, and also a `ClosableStream`, so that a holder of the `InputStream`
/// can end the stream beneath through the run-time query. `closeStream` is forwarded like
/// `readFromStream`; whether it may be called while another thread is inside a read is the
/// wrapped stream's promise (the socket streams make it: the blocked receive wakes).
template <typename S, typename E = std::uint8_t>
requires InputStreamLike<S, E> && ClosableStreamLike<S>
class ClosableInputStreamObject final : public BasicInputStream<E>, public ClosableStream {
public:
    explicit ClosableInputStreamObject(S stream)
        : stream(std::move(stream)) {}

    CountResult readFromStream(std::span<E> buffer) override {
        return detail::streamOf(stream).readFromStream(buffer);
    }

    OptionalError closeStream() override { return detail::streamOf(stream).closeStream(); }

    S stream;
};

/// Presents the stream `stream` (a raw pointer, a `std::shared_ptr` or a value) as an
/// `OutputStream`. Every call is forwarded and its result returned unchanged.
template <typename S, typename E = std::uint8_t>
requires OutputStreamLike<S, E>
class OutputStreamObject final : public BasicOutputStream<E> {
public:
    explicit OutputStreamObject(S stream)
        : stream(std::move(stream)) {}

    CountResult writeToStream(std::span<const E> buffer) override {
        return detail::streamOf(stream).writeToStream(buffer);
    }

    S stream;
};

/// Wraps `stream` (a pointer, a `std::shared_ptr` or a copy of a stream record) in a new
/// `InputStreamObject`.
template <typename E = std::uint8_t, InputStreamLike<E> S>
std::shared_ptr<BasicInputStream<E>> inputStreamObjectFor(S stream) {
    return std::make_shared<InputStreamObject<S, E>>(std::move(stream));
}

/// Wraps `stream` like `inputStreamObjectFor`, in a `ClosableInputStreamObject` when the stream
/// can close and in a plain `InputStreamObject` when it cannot.
template <typename E = std::uint8_t, InputStreamLike<E> S>
std::shared_ptr<BasicInputStream<E>> closableInputStreamObjectFor(S stream) {
    if constexpr (ClosableStreamLike<S>) {
        return std::make_shared<ClosableInputStreamObject<S, E>>(std::move(stream));
    } else {
        return std::make_shared<InputStreamObject<S, E>>(std::move(stream));
    }
}

/// Wraps `stream` (a pointer, a `std::shared_ptr` or a copy of a stream record) in a new
/// `OutputStreamObject`.
template <typename E = std::uint8_t, OutputStreamLike<E> S>
std::shared_ptr<BasicOutputStream<E>> outputStreamObjectFor(S stream) {
    return std::make_shared<OutputStreamObject<S, E>>(std::move(stream));
}

} // namespace streams::interfaces
