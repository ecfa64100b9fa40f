#pragma once

// The entry of the WebSocket layer: a request handler that upgrades requests to WebSocket
// connections (RFC 6455, section 4.2), serves each with a reader thread of its own, and keeps
// the table of live connections for broadcasts.
//
//     auto handler = std::make_shared<WebSocketRequestHandler>(std::make_shared<Echo>());
//     TaskPoolHttp1Transport transport(handler, defaultConfig());
//     transport.start();

#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"
#include "korvo_http_websockets/components.hpp"
#include "korvo_http_websockets/connection.hpp"
#include "korvo_http_websockets/frame.hpp"
#include "platform/rwlock.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo_http_websockets::handler {

using connection::WebSocketConnection;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;

using frame::MAX_MESSAGE_LENGTH;

/// The outcome of checking an opening handshake.
enum class RequestVerificationResponse : std::uint8_t {
    INVALID_METHOD = 0, ///< the method is not "GET"
    MISSING_KEY = 1,    ///< no "Sec-WebSocket-Key" header in any case, or one without a value
    VALID = 2,
};

/// Upgrades every request with method "GET" and a "Sec-WebSocket-Key" header, whatever its
/// path, and answers any other with 405 or 400 and a plain-text body.
///
/// Each upgraded connection is registered in the table, read by a thread of its own (which
/// reassembles fragmented messages, answers pings, and ends the connection on a closing frame,
/// a broken fragment sequence or any failure) and reported to the message handler. A
/// connection leaves the table once, and is closed once, by `removeConnection`. Once the
/// server's closing frame is out the reader acts on nothing but the client's closing frame,
/// which must come within the close handshake time-out.
///
/// Must be owned by a `std::shared_ptr`: connections and their reader threads keep the handler
/// alive. Thread safety: `handle` runs on the server's workers, several at once; the other
/// operations may be called from any thread. The table is the only shared state and is
/// guarded by a writer-preferring reader-writer lock, held for reading while a broadcast or
/// `connectionCount` copies or counts the table, and for writing only around an insertion or a
/// removal; no frame is written under it.
class WebSocketRequestHandler : public korvo_http_primitives::handler::HttpRequestHandler,
                                public std::enable_shared_from_this<WebSocketRequestHandler> {
public:
    /// `timeLimits` bound each frame write and the client's answer to a closing frame, for every
    /// connection this handler creates; give the frame the transport's send time-out.
    explicit WebSocketRequestHandler(
        std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
        connection::WebSocketTimeLimits timeLimits = {});

    /// The upgrade, or the 405 or 400 answer. A failure to write the error answer throws
    /// `platform::Exception`; an exception of `onConnectionEstablished` passes out after the
    /// connection has been registered.
    void handle(ServerHttpRequest& request, ServerHttpResponse& response) override;

    /// The number of registered connections.
    virtual std::uint64_t connectionCount();

    /// Registers `conn` (replacing one under the same id), starts its reader thread, then
    /// calls `onConnectionEstablished`.
    virtual void addConnection(const std::shared_ptr<WebSocketConnection>& conn,
                               const ServerHttpRequest& request);

    /// Takes `conn` out of the table and, if it was there, closes it (outside the lock). A
    /// connection that is no longer registered is not closed again.
    virtual void removeConnection(const std::shared_ptr<WebSocketConnection>& conn);

    /// Sends `text` as one final text frame to every registered connection, on the calling
    /// thread, after the table's lock is released. A connection whose send fails is logged at
    /// WARN and skipped; a failure part way through its frame has ended it, and its reader takes
    /// it out of the table. A client that stops reading holds the broadcast up once, for at most
    /// the frame send time-out.
    virtual void broadcast(std::string_view text);

    /// `broadcast` for one binary message.
    virtual void broadcast(std::span<const std::uint8_t> data);

    /// The body of a connection's reader thread: reads frames until a closing frame, a broken
    /// fragment sequence or a failure ends the connection.
    void connectionHandler(const std::shared_ptr<WebSocketConnection>& conn);

    /// Delivers the message that the text or binary frame `f` starts, reading its
    /// continuation frames first. Throws `WebSocketException` when the fragments would grow past
    /// `MAX_MESSAGE_LENGTH`.
    void handleClientDataFrame(const std::shared_ptr<WebSocketConnection>& conn,
                               frame::WebSocketFrame f);

private:
    /// The reader thread's outermost frame.
    static void runReader(const std::shared_ptr<WebSocketRequestHandler>& handler,
                          const std::shared_ptr<WebSocketConnection>& conn);
    /// Starts the reader of `conn`; when the thread cannot start, takes `conn` out of the table
    /// and rethrows.
    void startReader(const std::shared_ptr<WebSocketConnection>& conn);

    std::vector<std::shared_ptr<WebSocketConnection>> registeredConnections();
    template <typename Send>
    void broadcastWith(const std::vector<std::shared_ptr<WebSocketConnection>>& targets,
                       Send&& send);

    const std::shared_ptr<components::WebSocketMessageHandler> messageHandler;
    const connection::WebSocketTimeLimits timeLimits;
    /// Guarded by connectionsMutex.
    std::unordered_map<connection::Uuid, std::shared_ptr<WebSocketConnection>, connection::UuidHash>
        connections;
    platform::RwLock connectionsMutex;
};

/// `INVALID_METHOD` unless the method is exactly "GET", then `MISSING_KEY` unless a
/// "Sec-WebSocket-Key" header (its name in any ASCII case) has a value, even an empty one.
/// Nothing else of the request is looked at.
RequestVerificationResponse verifyWebSocketRequest(const ServerHttpRequest& r);

/// Sets `status` and writes `msg` as a "text/plain" body. Throws `platform::Exception` when the
/// body cannot be written.
void sendErrorResponse(ServerHttpResponse& response,
                       const korvo_http_primitives::response::StatusInfo& status,
                       std::string_view msg);

/// 101 "Switching Protocols" with "Upgrade", "Connection" and "Sec-WebSocket-Accept", sent at
/// once by a write of zero bytes whose result is not examined: a failed head shows when the
/// connection's reader fails. The key is the first value of "Sec-WebSocket-Key", the exact
/// spelling winning over others.
void sendSwitchingProtocolsResponse(const ServerHttpRequest& request, ServerHttpResponse& response);

/// Base64 of the SHA-1 of `key` followed by "258EAFA5-E914-47DA-95CA-C5AB0DC85B11": 28
/// characters. The key is used as it is, not trimmed or decoded.
std::string generateWebSocketAcceptHeader(std::string_view key);

} // namespace korvo_http_websockets::handler
