#pragma once

// What an application sees of the WebSocket layer: the callbacks it overrides, the message
// records those callbacks receive, and the exception of every frame read or write.
//
//     class Echo : public WebSocketMessageHandler {
//         void onTextMessage(WebSocketTextMessage msg) override {
//             msg.conn->sendTextMessage(msg.payload);
//         }
//     };

#include "korvo_http_primitives/request.hpp"
#include "platform/exception.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace korvo_http_websockets::connection {
class WebSocketConnection;
} // namespace korvo_http_websockets::connection

namespace korvo_http_websockets::components {

/// The failure of a frame read or write, and of a send on a connection that has ended.
class WebSocketException : public platform::Exception {
public:
    explicit WebSocketException(std::string message, std::exception_ptr next = nullptr,
                                std::source_location location = std::source_location::current())
        : platform::Exception(std::move(message), std::move(next), location) {}

    WebSocketException(std::string message, std::source_location location,
                       std::exception_ptr next = nullptr)
        : platform::Exception(std::move(message), std::move(next), location) {}
};

/// One complete text message from a client. The payload holds the bytes as they arrived,
/// not checked for UTF-8; the record owns them, so a callback may keep it.
struct WebSocketTextMessage {
    std::shared_ptr<connection::WebSocketConnection> conn;
    std::string payload;
};

/// One complete binary message from a client; owns its bytes.
struct WebSocketBinaryMessage {
    std::shared_ptr<connection::WebSocketConnection> conn;
    std::vector<std::uint8_t> payload;
};

/// A closing frame's status and text. The layer never builds one: a client's closing frame
/// ends its connection through `onConnectionClosed`.
struct WebSocketCloseMessage {
    std::shared_ptr<connection::WebSocketConnection> conn;
    std::uint16_t statusCode = 0;
    std::string message;
};

/// The application's callbacks; each does nothing unless overridden.
///
/// Thread safety: one handler is usually shared by every connection, so its callbacks run on
/// many threads at once (each connection's reader thread, the server's worker threads, any
/// thread that removes a connection) and an implementation guards its own state. The
/// callbacks of one connection that run on its reader thread run one at a time, and the
/// connection reads no further frame until they return. An exception of the ordinary kind
/// thrown from a text or binary callback ends that connection. `onConnectionClosed` is the
/// last callback of a connection: none begins after the close has begun.
class WebSocketMessageHandler {
public:
    virtual ~WebSocketMessageHandler() = default;

    /// Once per connection, on the server's worker thread, after the connection is registered
    /// and its reader thread has started; messages may therefore arrive before or during it.
    virtual void
    onConnectionEstablished(const std::shared_ptr<connection::WebSocketConnection>& conn,
                            const korvo_http_primitives::request::ServerHttpRequest& request) {
        (void)conn;
        (void)request;
    }
    /// For each complete text message, on the connection's reader thread.
    virtual void onTextMessage(WebSocketTextMessage msg) { (void)msg; }
    /// For each complete binary message, on the connection's reader thread.
    virtual void onBinaryMessage(WebSocketBinaryMessage msg) { (void)msg; }
    /// Never called by the layer.
    virtual void onCloseMessage(WebSocketCloseMessage msg) { (void)msg; }
    /// Once, from `WebSocketConnection::close`, on the thread that closes the connection; or,
    /// when another callback of the connection is running then, on that callback's thread as
    /// soon as it returns.
    virtual void onConnectionClosed(const std::shared_ptr<connection::WebSocketConnection>& conn) {
        (void)conn;
    }
};

} // namespace korvo_http_websockets::components
