#pragma once

// HTTP/1.1 transport: the start and stop logic every transport shares, and the serving of one
// connection (request line and header parsing, the handler call, the response head, the close).
//
// One request per connection: no keep-alive, no pipelining. A request head on the wire:
//
//     method SP target SP HTTP/1.1 CRLF     each token or line at most 1024 bytes with its
//     name ":" value CRLF   (at most 100)   terminator; the value loses its leading and
//     CRLF                                  trailing blanks

#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_transport/helpers.hpp"
#include "korvo_http_transport/http1/held_bytes.hpp"
#include "korvo_http_transport/http1/unsent_answer.hpp"
#include "korvo_http_transport/interfaces.hpp"
#include "platform/uri.hpp"
#include "streams/interfaces.hpp"
#include "streams/types/socket.hpp"
#include "streams/utils.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvo_http_transport::http1::task_pool {
struct Http1TransportConfig;
}

namespace korvo_http_transport::http1::transport {

using korvo_http_primitives::address::ClientAddress;
using korvo_http_primitives::handler::HttpRequestHandler;
using korvo_http_primitives::request::ServerHttpRequest;
using streams::primitives::StreamError;

/// The most header lines one request may have. Without a bound, one connection could make the
/// server hold any amount of memory.
inline constexpr std::size_t MAX_HEADER_LINES = 100;

/// The request's header fields: each name exactly as received, its values in order of arrival.
using HeaderMap = std::unordered_map<std::string, std::vector<std::string>>;

using RequestResult = streams::utils::Either<ServerHttpRequest, "request", StreamError, "error">;
using HeadersResult = streams::utils::Either<HeaderMap, "headers", StreamError, "error">;

/// The start and stop logic of an HTTP/1.1 server; a subclass supplies the accept loop.
///
/// Thread safety: `stop` and `isRunning` may be called from any thread while `start` runs;
/// the running flag is the only state they share with it. The handler is shared with every
/// worker without a lock, so it must allow concurrent calls.
class Http1Transport : public interfaces::HttpTransport {
public:
    /// A null handler is a programming error: `platform::AssertError`.
    Http1Transport(std::shared_ptr<HttpRequestHandler> requestHandler, std::uint16_t port);

    virtual bool isRunning() const;
    /// Logs the start, sets the running flag and runs `runServer` on the calling thread; a
    /// failure of `runServer` passes out unchanged.
    void start() override;
    /// The accept loop: returns when the server has stopped.
    virtual void runServer() = 0;
    /// Logs the stop and clears the running flag.
    void stop() override;

protected:
    std::shared_ptr<HttpRequestHandler> requestHandler;
    std::uint16_t port;

private:
    std::atomic<bool> running = false;
};

/// Serves one accepted connection on the calling worker: reads one request head within the
/// configured time limits, calls `requestHandler`, writes the response head if the handler did
/// not, and ends the connection.
///
/// `received` holds the bytes that the accept loop has already received from the connection
/// (usually the whole request): they are read first, through the same buffered stream as the
/// socket after them, so the request and whatever follows it reach the reader in order.
///
/// A receive on the socket waits no longer than what is left of `requestHeadTimeout` since
/// `acceptedAt` while the head is read; after it, no longer than `receiveTimeout`, and no
/// longer than the body's rate allows (`minimumBodyRate`); and without a limit once a 101 head
/// is written.
///
/// The response's sends never wait for the client: what the socket does not take at once is
/// kept, and once the handler has returned it is left on `answers` for the accept loop's
/// thread, which sends it as the client takes it and then ends the connection, as this
/// function would have. The log line of a send that fails there is the one this function
/// would have written (see `reportFailedSend`). Only an answer that would keep more than a
/// quarter of `heldBytesBudget` waits here, at the minimum send rate, until it keeps less.
///
/// A head that cannot be read is logged at WARN unless its error code is -1 (the connection
/// failed or ended before the method, or ran out of time) and the socket is closed without a
/// response. A failure of the handler is logged at ERROR and nothing more is sent.
///
/// A response left at 101 "Switching Protocols" keeps the socket open, and its sends wait as
/// long as it takes, each up to `sendTimeout`: the request's input stream and the response's
/// output stream own what they need (the buffered and socket streams, the response stream and
/// its response) through shared pointers, and the socket is closed when the last holder lets
/// go.
///
/// Failures that pass out, after the socket has been dealt with: a malformed percent-escape in
/// the target, and an error-kind failure of the handler.
void handleClient(std::shared_ptr<streams::types::socket::Socket> clientSocket,
                  HttpRequestHandler& requestHandler, const task_pool::Http1TransportConfig& config,
                  held_bytes::HeldBytes received, std::chrono::steady_clock::time_point acceptedAt,
                  unsent_answer::AnswerHandover& answers);

/// Logs, with the server's own line, a send of an answer's rest that failed after its writer
/// had been told the bytes were written: "Failed to write response headers: %s" at ERROR for
/// a head the server wrote, "Exception thrown while handling request." at ERROR with the body
/// writer's failure for the handler's writes, nothing for `FailureReport::NONE`.
void reportFailedSend(unsent_answer::FailureReport report, const StreamError& error) noexcept;

/// Sets the limit of the socket's blocking receives (`SO_RCVTIMEO`) or sends (`SO_SNDTIMEO`);
/// zero waits for ever. False when the socket refuses it.
bool setSocketTimeLimit(int descriptor, int option, std::chrono::microseconds limit);

/// The peer of `socket`; `ClientAddress::unknown()` when it cannot be read.
ClientAddress getAddress(const streams::types::socket::Socket& socket);

/// Reads the header lines up to and including the empty line.
///
/// Errors: those of `helpers::consumeUntil`, unchanged; "Invalid header field: <line>" with
/// code 0 for a line without a colon; "Too many header lines: more than 100." with code 1.
template <typename S>
HeadersResult parseHeaders(S* inputStream) {
    HeaderMap headers;
    for (std::size_t lines = 0;; ++lines) {
        auto headerStr = helpers::consumeUntil(inputStream, "\r\n");
        if (headerStr.hasError()) {
            return std::move(headerStr).error();
        }
        const std::string& line = headerStr.value();
        if (line.empty()) {
            return headers;
        }
        if (lines == MAX_HEADER_LINES) {
            return StreamError("Too many header lines: more than 100.", 1);
        }
        auto separatorIdx = helpers::indexOf(line, ':', 0);
        if (separatorIdx == -1) {
            return StreamError("Invalid header field: " + line, 0);
        }
        auto colon = static_cast<std::size_t>(separatorIdx);
        headers[line.substr(0, colon)].push_back(
            helpers::stripSpaces(std::string_view(line).substr(colon + 1)));
    }
}

/// Reads and parses the request line and the header block from `inputStream` and leaves it at
/// the first body byte, which the request's `inputStream` (an adapter sharing `inputStream`)
/// reads next.
///
/// Errors: those of `consumeUntil` and `parseHeaders`, where a connection that ends before the
/// method's blank has code -1; "Invalid HTTP version: <version>" with code 1.
/// Throws `platform::UriDecodingException` for a malformed percent-escape in the target.
template <typename S>
RequestResult readHttpRequest(const std::shared_ptr<S>& inputStream, ClientAddress addr) {
    auto methodStr = helpers::consumeUntil(inputStream.get(), " ");
    if (methodStr.hasError()) {
        auto error = std::move(methodStr).error();
        if (error.code == 0) {
            return StreamError(std::move(error.message), -1);
        }
        return error;
    }
    auto urlStr = helpers::consumeUntil(inputStream.get(), " ");
    if (urlStr.hasError()) {
        return std::move(urlStr).error();
    }
    auto versionStr = helpers::consumeUntil(inputStream.get(), "\r\n");
    if (versionStr.hasError()) {
        return std::move(versionStr).error();
    }
    if (versionStr.value() != "HTTP/1.1") {
        return StreamError("Invalid HTTP version: " + versionStr.value(), 1);
    }
    auto headersResult = parseHeaders(inputStream.get());
    if (headersResult.hasError()) {
        return std::move(headersResult).error();
    }
    auto queryParams = korvo_http_primitives::request::parseQueryParameters(urlStr.value());
    return ServerHttpRequest{
        .httpVersion = korvo_http_primitives::request::HttpVersion::HTTP_1_1,
        .clientAddress = std::move(addr),
        .method = std::move(methodStr).value(),
        .url = platform::decodeUri(urlStr.value()),
        .headers = std::move(headersResult).headers(),
        .queryParams = std::move(queryParams),
        .inputStream = streams::interfaces::closableInputStreamObjectFor(inputStream),
        .contextData = {},
    };
}

} // namespace korvo_http_transport::http1::transport
