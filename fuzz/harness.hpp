#pragma once

// What the fuzz targets share: the input as a connection would deliver it, and the check that
// turns a broken property into a crash, which libFuzzer reports and keeps as a reproducer.
//
// A target's input arrives in pieces of a chosen size through the in-memory stream of the
// stream tests, behind the same buffered stream that the server reads every request through.
// Reading the same input once in one piece and once a byte at a time shows a parser that
// depends on how the bytes happen to arrive.

#include "streams/tests/test_streams.hpp"
#include "streams/types/buffered.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

using streams::testing::ScriptedInputStream;

/// The input of one run as text.
inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// `data` split into pieces of `pieceSize` bytes (at least 1), unbuffered.
inline ScriptedInputStream piecesOf(std::string_view data, std::size_t pieceSize) {
    return ScriptedInputStream::inPieces(data, pieceSize == 0 ? 1 : pieceSize);
}

/// The stream the server reads a connection through, over `data` in pieces of `pieceSize`.
using ConnectionStream = streams::types::buffered::BufferedInputStream<ScriptedInputStream>;

inline std::shared_ptr<ConnectionStream> connectionOver(std::string_view data,
                                                        std::size_t pieceSize) {
    return std::make_shared<ConnectionStream>(piecesOf(data, pieceSize));
}

/// Everything `stream` still yields, read in blocks of `blockSize`, up to its end; a read error
/// ends it too, since the rest is then unknown. `stream` is a pointer or a `std::shared_ptr`.
template <typename S>
std::string drain(S& stream, std::size_t blockSize = 4096) {
    std::string rest;
    std::string block(blockSize, '\0');
    while (true) {
        auto read = stream->readFromStream(
            std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
        if (read.hasError() || read.count() == 0) {
            return rest;
        }
        rest.append(block, 0, read.count());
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
