#pragma once

// An input stream that refills an internal buffer from the stream it wraps and fills each
// caller's buffer completely unless the wrapped stream ends first. The request parser reads
// one byte per call through it, which costs one receive per buffer of 8192 bytes instead of
// one per byte.

#include "logvane/log_functions.hpp"
#include "streams/interfaces.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace streams::types::buffered {

/// The refill size of the buffered stream over a connection's socket.
inline constexpr std::uint32_t DEFAULT_BUFFER_SIZE = 8192;

/// Wraps the stream `stream` (a pointer, a `std::shared_ptr` or a value) with a buffer of
/// BUFFER_SIZE bytes.
///
/// A read returns exactly the caller's length unless the wrapped stream ends, then whatever was
/// left (possibly 0). A refill happens only when the buffer is empty and more is wanted, and
/// always asks for a whole buffer; the bytes left over wait for the next read. Once the wrapped
/// stream has returned 0 every later read returns 0 without touching it again.
///
/// A failed refill returns the wrapped stream's error unchanged; bytes already copied into the
/// caller's buffer in that call are consumed but not reported, and the stream is to be treated
/// as failed. Not owning a pointed-to stream; one thread at a time.
template <interfaces::InputStreamLike S, std::uint32_t BUFFER_SIZE = DEFAULT_BUFFER_SIZE>
class BufferedInputStream {
    static_assert(BUFFER_SIZE > 0);

public:
    explicit BufferedInputStream(S stream)
        : stream(std::move(stream)) {}

    utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        // The count is 32-bit: a larger buffer gets a short count, which callers accept.
        auto wanted = static_cast<std::uint32_t>(
            std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t elementsRead = 0;
        while (elementsRead < wanted) {
            std::uint32_t elementsFromInternal =
                readFromInternalBuffer(buffer.subspan(elementsRead, wanted - elementsRead));
            elementsRead += elementsFromInternal;
            logvane::log_functions::traceF("Read %d elements from internal buffer.",
                                           elementsFromInternal);
            if (elementsRead < wanted && !streamEnded) {
                logvane::log_functions::traceF(
                    "Refreshing internal buffer to read at most %d more elements.",
                    std::uint64_t{buffer.size() - elementsRead});
                utils::CountResult refreshed = refreshInternalBuffer();
                if (refreshed.hasError()) {
                    return refreshed;
                }
                continue;
            }
            if (streamEnded) {
                break;
            }
        }
        return elementsRead;
    }

    /// Closes the wrapped stream and returns its result unchanged.
    utils::OptionalError closeStream() requires interfaces::ClosableStreamLike<S> {
        return interfaces::detail::streamOf(stream).closeStream();
    }

    S stream;

private:
    std::uint32_t readFromInternalBuffer(std::span<std::uint8_t> buffer) {
        if (elementsInBuffer == 0) {
            return 0;
        }
        std::uint32_t elementsAvailable = elementsInBuffer - nextIndex;
        if (elementsAvailable == 0) {
            return 0;
        }
        auto elementsToCopy =
            static_cast<std::uint32_t>(std::min<std::size_t>(elementsAvailable, buffer.size()));
        std::memcpy(buffer.data(), internalBuffer.data() + nextIndex, elementsToCopy);
        nextIndex += elementsToCopy;
        return elementsToCopy;
    }

    utils::CountResult refreshInternalBuffer() {
        if (streamEnded) {
            return std::uint32_t{0};
        }
        utils::CountResult result =
            interfaces::detail::streamOf(stream).readFromStream(std::span(internalBuffer));
        if (result.hasError()) {
            return result;
        }
        std::uint32_t count = result.count();
        logvane::log_functions::traceF("Refreshed internal buffer with %d more elements.", count);
        nextIndex = 0;
        if (count == 0) {
            streamEnded = true;
            logvane::log_functions::trace("Internal stream has ended.");
        }
        elementsInBuffer = count;
        return result;
    }

    std::array<std::uint8_t, BUFFER_SIZE> internalBuffer{};
    std::uint32_t nextIndex = BUFFER_SIZE;
    std::uint32_t elementsInBuffer = 0; // 0: nothing buffered, whatever nextIndex holds
    bool streamEnded = false;
};

} // namespace streams::types::buffered
