#pragma once

// The failure record that every stream operation of this library returns instead of throwing.

#include <cstdint>
#include <string>
#include <utility>

namespace streams::primitives {

/// The failure of one stream operation: a readable message and a code whose meaning belongs to
/// the stream that built it.
///
/// Codes built by this library: -1 for a failed socket receive or send and for a bad
/// chunk-size line; the number of elements actually moved when a chunked or data stream got
/// fewer than it needed. Layers above add their own codes.
///
/// A plain value: copy it freely, across threads too.
struct StreamError {
    std::string message;
    std::int32_t code = 0;

    StreamError() = default;
    StreamError(std::string message, std::int32_t code)
        : message(std::move(message))
        , code(code) {}

    friend bool operator==(const StreamError&, const StreamError&) = default;
};

} // namespace streams::primitives
