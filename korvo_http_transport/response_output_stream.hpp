#pragma once

// The output stream behind `ServerHttpResponse::outputStream`: it sends the status line and
// the header block once, just before the first body byte, then passes body bytes through.
//
// On the wire the head is "HTTP/1.1 ", the decimal status code, " ", the status text, CRLF;
// then one line per header name in the map's key order, the name, ": ", its values joined by
// ", ", CRLF; then an empty line. Names and values go out exactly as stored.

#include "korvo_http_primitives/response.hpp"
#include "korvo_http_transport/helpers.hpp"
#include "logvane/log_functions.hpp"
#include "streams/interfaces.hpp"
#include "streams/utils.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_http_transport::response_output_stream {

/// What the connection beneath a response stream does around the head. The server corks the
/// socket so that the head's many small writes leave together with the first body piece, and
/// lifts the receive time-out of a connection whose head switches protocols.
class ResponseHeadListener {
public:
    virtual ~ResponseHeadListener() = default;

    /// The head of a response with `status` is about to be written.
    virtual void headStarting(const korvo_http_primitives::response::StatusInfo& status) = 0;
    /// The head, and the body piece of the same write if any, have been written (or failed).
    virtual void headWritten() = 0;
};

/// Writes the head of `response` to `outputStream` before the first body byte, at most once.
///
/// `S` is the stream written to: a pointer, a `std::shared_ptr` or a value of a stream with
/// `writeToStream`. Every piece of the head is its own write, and each piece goes out whole: a
/// write that the stream takes only in part is repeated for the rest, and the counts include
/// every byte written. A failed write returns the stream's error unchanged and ends the head
/// there; the head is never started again, so later writes send their bytes alone.
///
/// The response is only referred to and is read while the head is written; whoever owns the
/// stream keeps the response alive until then. No lock: one writer at a time.
template <typename S>
requires streams::interfaces::OutputStreamLike<S>
class HttpResponseOutputStream {
public:
    HttpResponseOutputStream(S outputStream,
                             const korvo_http_primitives::response::ServerHttpResponse& response,
                             ResponseHeadListener* listener = nullptr)
        : outputStream(std::move(outputStream))
        , response(response)
        , listener(listener) {}

    bool areHeadersFlushed() const noexcept { return headersFlushed; }

    /// Writes the head unless it has been started, then `buffer` as one write (also when empty:
    /// a zero-length write sends the head). The first write's count includes the head's bytes.
    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        std::uint32_t headCount = 0;
        if (!headersFlushed) {
            HeadScope scope(listener, response.status);
            auto head = writeHead();
            if (head.hasError()) {
                return head;
            }
            headCount = head.count();
            auto body = writeWhole(buffer);
            if (body.hasError()) {
                return body;
            }
            return body.count() + headCount;
        }
        return writeWhole(buffer);
    }

    /// Writes the head unless it has been started; the count is the head's bytes written by
    /// this call, 0 when the head had been started before.
    streams::utils::CountResult writeHeaders() {
        if (headersFlushed) {
            return std::uint32_t{0};
        }
        HeadScope scope(listener, response.status);
        return writeHead();
    }

private:
    // Tells the listener when a head begins and ends, on every way out.
    class HeadScope {
    public:
        HeadScope(ResponseHeadListener* listener,
                  const korvo_http_primitives::response::StatusInfo& status)
            : listener(listener) {
            if (listener != nullptr) {
                listener->headStarting(status);
            }
        }
        ~HeadScope() {
            if (listener != nullptr) {
                listener->headWritten();
            }
        }
        HeadScope(const HeadScope&) = delete;
        HeadScope& operator=(const HeadScope&) = delete;

    private:
        ResponseHeadListener* listener;
    };

    streams::utils::CountResult writeHead() {
        namespace log = logvane::log_functions;
        // A format call: its level test comes before the record is built (once per response).
        log::debugF("Flushing HTTP status and headers to the output stream.");
        headersFlushed = true;

        // Five digits hold every 16-bit code.
        std::array<char, 6> statusCode{};
        std::uint64_t digits = 0;
        helpers::writeUIntToBuffer(response.status.code, statusCode, digits);

        std::uint64_t total = 0;
        if (auto failed = writePiece("HTTP/1.1 ", total); failed.present) {
            return failed.value;
        }
        log::traceF("Wrote HTTP version. Bytes written: %d.", total);
        if (auto failed = writePiece({statusCode.data(), digits}, total); failed.present) {
            return failed.value;
        }
        log::traceF("Wrote status code. Bytes written: %d.", total);
        for (std::string_view piece :
             {std::string_view(" "), std::string_view(response.status.text),
              std::string_view("\r\n")}) {
            if (auto failed = writePiece(piece, total); failed.present) {
                return failed.value;
            }
        }
        log::traceF("Wrote HTTP status line. Bytes written: %d.", total);

        for (const auto& entry : response.headers) {
            log::traceF("Writing header name: %s", entry.key);
            if (auto failed = writeHeaderLine(entry.key, entry.values, total); failed.present) {
                return failed.value;
            }
            log::traceF("Wrote header %s: %s", entry.key, entry.values);
        }
        if (auto failed = writePiece("\r\n", total); failed.present) {
            return failed.value;
        }
        return static_cast<std::uint32_t>(total);
    }

    // "name: value1, value2\r\n", each part its own write.
    streams::utils::OptionalError writeHeaderLine(std::string_view name,
                                                  const std::vector<std::string>& values,
                                                  std::uint64_t& total) {
        if (auto failed = writePiece(name, total); failed.present) {
            return failed;
        }
        if (auto failed = writePiece(": ", total); failed.present) {
            return failed;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (auto failed = writePiece(values[i], total); failed.present) {
                return failed;
            }
            if (i + 1 == values.size()) {
                break;
            }
            if (auto failed = writePiece(", ", total); failed.present) {
                return failed;
            }
        }
        return writePiece("\r\n", total);
    }

    streams::utils::OptionalError writePiece(std::string_view piece, std::uint64_t& total) {
        auto result =
            writeWhole({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        if (result.hasError()) {
            return std::move(result).error();
        }
        total += result.count();
        return {};
    }

    // One write of `buffer` to the stream, repeated for what a partial write left over.
    streams::utils::CountResult writeWhole(std::span<const std::uint8_t> buffer) {
        std::uint32_t written = 0;
        do {
            auto result = streams::interfaces::detail::streamOf(outputStream)
                              .writeToStream(buffer.subspan(written));
            if (result.hasError()) {
                return result;
            }
            if (result.count() == 0 && written < buffer.size()) {
                break; // a stream that takes nothing would never finish
            }
            written += result.count();
        } while (written < buffer.size());
        return written;
    }

    S outputStream;
    const korvo_http_primitives::response::ServerHttpResponse& response;
    ResponseHeadListener* listener;
    bool headersFlushed = false;
};

} // namespace korvo_http_transport::response_output_stream
