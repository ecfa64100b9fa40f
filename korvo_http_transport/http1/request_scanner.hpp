#pragma once

// Tells, from the bytes a connection has sent so far, whether its request has arrived: the
// accept loop's thread keeps a connection waiting until then, so that no worker ever waits for
// a client.
//
//     RequestScanner scanner(64 * 1024);
//     received.insert(received.end(), piece.begin(), piece.end());
//     if (scanner.scan(received) == Progress::COMPLETE) { /* hand the bytes to a worker */ }
//
// The scanner parses nothing for the handler: `readHttpRequest` still reads every byte on the
// worker and reports every failure. It only mirrors the request reader's limits closely enough
// to know when the reader would need no byte that has not arrived yet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo_http_transport::http1::request_scanner {

/// How far the bytes of one connection have come.
enum class Progress : std::uint8_t {
    /// The request head has not arrived through its empty line.
    HEAD,
    /// The head has arrived; a body small enough to be received before a worker takes the
    /// request up is still on its way.
    BODY,
    /// Everything the request needs has arrived, or what has arrived already decides how the
    /// request reader ends (a token over its limit, a malformed line, a body the server does
    /// not wait for).
    COMPLETE,
};

namespace detail {
/// What ends a token of the head or the chunked coding: a blank or CR LF.
enum class Terminator : std::uint8_t { BLANK, CRLF };
} // namespace detail

/// Follows the bytes of one connection's request as they arrive.
///
/// The head is complete at its empty line. Then the body is waited for as the body reader
/// (`ServerHttpRequest::readBody`) will read it, by the same lookups of "Transfer-Encoding" and
/// "Content-Length" (exact spelling first, then any case):
/// - a request that asks to switch protocols ("Upgrade") is no exception: a body it frames is
///   waited for like any other, or a slow sender of such a body would hold a worker as it
///   trickles in; without a body it is complete at its head, and what follows belongs to the
///   new protocol;
/// - a chunked body is waited for up to its last chunk and the empty line after its trailer,
///   unless more than `bufferedBodyLimit` bytes follow the head first;
/// - otherwise a declared length of at most `bufferedBodyLimit` bytes is waited for;
/// - any other head is complete at once: no body, or one above the bound, which the handler
///   reads on the worker if it wants it, under the worker's time limits.
///
/// A client that declares a body it never sends is therefore closed at the body's deadline
/// without having taken a worker, even where the handler would not have read the body.
/// A `bufferedBodyLimit` of 0 waits for no body at all.
///
/// A value; it allocates only for the framing headers. One connection, one thread.
class RequestScanner {
public:
    explicit RequestScanner(std::uint64_t bufferedBodyLimit) noexcept
        : bufferedBodyLimit(bufferedBodyLimit) {}

    /// Scans on from where the last call stopped. `received` holds every byte of the
    /// connection so far; the bytes of earlier calls must be unchanged at its start. Once
    /// COMPLETE, stays COMPLETE.
    Progress scan(std::span<const std::uint8_t> received);

private:
    enum class Step : std::uint8_t {
        METHOD,
        TARGET,
        VERSION,
        HEADER_LINE,
        CONTENT,
        CHUNK_SIZE,
        CHUNK_DATA,
        CHUNK_END,
        TRAILER,
        DONE,
    };

    enum class Outcome : std::uint8_t { CONTINUE, WAIT, COMPLETE };
    using Terminator = detail::Terminator;

    Outcome scanStep(std::string_view bytes);
    Outcome scanChunked(std::string_view bytes);
    // The token that began at `tokenStart`, once its terminator has arrived within `limit`
    // bytes; otherwise nothing, and `otherwise` tells whether to wait or to stop.
    std::optional<std::string_view> nextToken(std::string_view bytes, std::size_t limit,
                                              Terminator terminator, Outcome& otherwise);
    void noteHeader(std::string_view line);
    Outcome endOfHead();

    std::uint64_t bufferedBodyLimit;
    Step step = Step::METHOD;
    std::size_t position = 0;     // bytes scanned
    std::size_t tokenStart = 0;   // where the current token or line began
    std::size_t headEnd = 0;      // the first byte after the head
    std::uint64_t bodyLength = 0; // the declared length being waited for
    std::size_t chunkLeft = 0;    // data bytes of the current chunk not yet arrived
    std::size_t headerLines = 0;
    // The "Content-Length" and "Transfer-Encoding" lines in any case, name to values.
    std::unordered_map<std::string, std::vector<std::string>> framingHeaders;
};

} // namespace korvo_http_transport::http1::request_scanner
