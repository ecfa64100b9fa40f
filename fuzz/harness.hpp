#pragma once

// What the fuzz targets share: the input as a connection would deliver it, and the check that
// turns a broken property into a crash, which libFuzzer reports and keeps as a reproducer.
//
// A target's input arrives in pieces of a chosen size through the in-memory stream of the
// stream tests, behind the same buffered stream that the server reads every request through.
// Reading the same input once in one piece and once a byte at a time shows a parser that
// depends on how the bytes happen to arrive; reading it from a connection that fails after the
// input, instead of closing, takes the parsers through their error paths.

#include "streams/tests/test_streams.hpp"
#include "streams/types/buffered.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

using streams::testing::ScriptedInputStream;

/// The input of one run as text.
inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// How the connection ends once its data is read: closed by the peer, or failed, as a socket
/// read fails.
enum class Ending { CLOSED, FAILED };

/// The error of a failed connection, as the socket stream reports one.
inline const streams::primitives::StreamError CONNECTION_FAILURE{
    "Socket error: Connection reset by peer", -1};

/// `data` split into pieces of `pieceSize` bytes (at least 1), unbuffered, then `ending`.
inline ScriptedInputStream piecesOf(std::string_view data, std::size_t pieceSize,
                                    Ending ending = Ending::CLOSED) {
    std::optional<streams::primitives::StreamError> failure;
    if (ending == Ending::FAILED) {
        failure = CONNECTION_FAILURE;
    }
    return ScriptedInputStream::inPieces(data, std::max<std::size_t>(pieceSize, 1), failure);
}

/// The stream the server reads a connection through, over `data` in pieces of `pieceSize`.
using ConnectionStream = streams::types::buffered::BufferedInputStream<ScriptedInputStream>;

inline std::shared_ptr<ConnectionStream>
connectionOver(std::string_view data, std::size_t pieceSize, Ending ending = Ending::CLOSED) {
    return std::make_shared<ConnectionStream>(piecesOf(data, pieceSize, ending));
}

/// Everything `stream` still yields up to its end or its failure, read a byte at a time: a
/// buffered read that fails drops the bytes it had already copied, so larger reads would hide
/// the bytes before a failure. `stream` is a pointer or a `std::shared_ptr`.
template <typename S>
std::string drain(S& stream) {
    std::string rest;
    std::uint8_t byte = 0;
    while (true) {
        auto read = stream->readFromStream(std::span(&byte, 1));
        if (read.hasError() || read.count() == 0) {
            return rest;
        }
        rest += static_cast<char>(byte);
    }
}

/// Reports a broken property and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] inline void fail(std::string_view property) {
    std::fprintf(stderr, "\n==== Broken property: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool holds, std::string_view property) {
    if (!holds) {
        fail(property);
    }
}

} // namespace fuzz
