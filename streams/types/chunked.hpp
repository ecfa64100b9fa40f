#pragma once

// Decodes the chunked transfer coding of HTTP/1.1 from a wrapped input stream.
//
// Supported subset: hexadecimal size lines of at most 32 bytes with their CR LF, no chunk
// extensions, no whitespace, no trailer fields. The zero-size chunk ends the data; whatever
// follows its size line (trailers, the final CR LF) stays unread in the wrapped stream.

#include "streams/interfaces.hpp"
#include "streams/primitives.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace streams::types::chunked {

/// The longest size line accepted, its CR LF included (so at most 30 digits).
inline constexpr std::uint32_t MAX_CHUNK_SIZE_LINE = 32;

/// Hands out the data of the chunks read from `stream` (a pointer, a `std::shared_ptr` or a
/// value; a pointed-to stream is not owned).
///
/// A read fills the caller's buffer unless the zero-size chunk comes first. A chunk's closing
/// CR LF is checked as soon as its last byte is handed out; a new size line is read only when
/// more data is wanted. The decoder never reads again to complete a short read: it expects a
/// wrapped stream that fills the buffer unless its data ends, as the buffered stream does.
///
/// Failures, after which the caller stops reading (data already copied in the failing call is
/// not reported):
/// - the wrapped stream's own error, unchanged;
/// - "Invalid or missing chunk header size." (-1): a size line that is not hexadecimal, has no
///   CR LF within 32 bytes, or is cut off by the end of the wrapped stream;
/// - "Could not read all bytes." (the count received): the chunk's data came up short;
/// - "Invalid chunk trailing." (the count received): the two bytes after a chunk's data are
///   not CR LF.
///
/// A value record: a copy decodes on its own, and only the copy that is read advances.
template <interfaces::InputStreamLike S>
class ChunkedEncodingInputStream {
public:
    explicit ChunkedEncodingInputStream(S stream)
        : stream(std::move(stream)) {}

    utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        if (endOfStream) {
            return std::uint32_t{0};
        }
        auto length = static_cast<std::uint32_t>(
            std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t bytesRead = 0;
        while (bytesRead < length) {
            if (currentChunkSize == 0 || currentChunkIndex == currentChunkSize) {
                utils::ValueResult<std::uint32_t> size = readChunkSize();
                if (size.hasError()) {
                    return std::move(size).error();
                }
                if (size.value() == 0) {
                    endOfStream = true;
                    return bytesRead;
                }
                currentChunkSize = size.value();
                currentChunkIndex = 0;
            }
            std::uint32_t bytesToRead =
                std::min(currentChunkSize - currentChunkIndex, length - bytesRead);
            utils::CountResult data =
                wrapped().readFromStream(buffer.subspan(bytesRead, bytesToRead));
            if (data.hasError()) {
                return data;
            }
            if (data.count() != bytesToRead) {
                return primitives::StreamError("Could not read all bytes.",
                                               static_cast<std::int32_t>(data.count()));
            }
            bytesRead += bytesToRead;
            currentChunkIndex += bytesToRead;
            if (currentChunkIndex == currentChunkSize) {
                std::array<std::uint8_t, 2> lineBreak{};
                utils::CountResult trailing = wrapped().readFromStream(std::span(lineBreak));
                if (trailing.hasError()) {
                    return trailing;
                }
                if (trailing.count() != 2 || lineBreak[0] != '\r' || lineBreak[1] != '\n') {
                    return primitives::StreamError("Invalid chunk trailing.",
                                                   static_cast<std::int32_t>(trailing.count()));
                }
            }
        }
        return bytesRead;
    }

    S stream;

private:
    decltype(auto) wrapped() { return interfaces::detail::streamOf(stream); }

    // Reads one size line a byte at a time, so nothing past its CR LF is consumed.
    utils::ValueResult<std::uint32_t> readChunkSize() {
        std::array<char, MAX_CHUNK_SIZE_LINE> line{};
        std::uint32_t stored = 0;
        while (true) {
            if (stored == MAX_CHUNK_SIZE_LINE) {
                return invalidSize();
            }
            std::uint8_t byte = 0;
            utils::CountResult result = wrapped().readFromStream(std::span(&byte, 1));
            if (result.hasError()) {
                return std::move(result).error();
            }
            if (result.count() == 0) {
                return invalidSize();
            }
            line[stored++] = static_cast<char>(byte);
            if (stored >= 2 && line[stored - 2] == '\r' && line[stored - 1] == '\n') {
                break;
            }
        }
        utils::Optional<std::uint32_t> size =
            utils::readHexString(std::span<const char>(line.data(), stored - 2));
        if (size.notPresent()) {
            return invalidSize();
        }
        return size.value;
    }

    static primitives::StreamError invalidSize() {
        return {"Invalid or missing chunk header size.", -1};
    }

    std::uint32_t currentChunkSize = 0;
    std::uint32_t currentChunkIndex = 0; // data bytes of the current chunk already handed out
    bool endOfStream = false;
};

/// A new decoder over `stream`, at the start of the coded data.
template <interfaces::InputStreamLike S>
ChunkedEncodingInputStream<S> chunkedEncodingInputStreamFor(S stream) {
    return ChunkedEncodingInputStream<S>(std::move(stream));
}

} // namespace streams::types::chunked
