#pragma once

// One upgraded WebSocket client: its id, the two byte streams of its HTTP connection, the
// application's callbacks and the request handler that registered it.
//
//     conn->sendTextMessage("hello");
//     handler->removeConnection(conn); // closing frame 1000, then onConnectionClosed

#include "korvo_http_websockets/components.hpp"
#include "korvo_http_websockets/frame.hpp"
#include "streams/interfaces.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace korvo_http_websockets::handler {
class WebSocketRequestHandler;
} // namespace korvo_http_websockets::handler

namespace korvo_http_websockets::connection {

/// A 128-bit UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// A random version-4 UUID.
    static Uuid randomV4();

    /// 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, joined by
    /// "-".
    std::string toString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
    std::size_t operator()(const Uuid& uuid) const noexcept;
};

/// One client after a successful upgrade. Always owned by a `std::shared_ptr` (`close` and the
/// callbacks hand out `shared_from_this()`).
///
/// Sends may come from any thread at once: each frame is written whole under the
/// connection's frame lock, so frames never interleave on the wire. The frame lock is held
/// while a frame is written and for nothing else, so a client that stops reading holds up
/// only the senders to its own connection (until the server's send time-out fails them).
///
/// The connection ends when its reader thread stops, after it has left the handler's table:
/// it then lets go of both streams, which releases the socket, and every later send throws
/// `WebSocketException`.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    /// Stores the four references and draws `id`. Both streams must stay valid as long as the
    /// connection holds them.
    WebSocketConnection(std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
                        std::shared_ptr<handler::WebSocketRequestHandler> requestHandler,
                        std::shared_ptr<streams::interfaces::InputStream> inputStream,
                        std::shared_ptr<streams::interfaces::OutputStream> outputStream);
    virtual ~WebSocketConnection() = default;

    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    /// The key of the handler's table and the connection's name in log lines; never changes.
    const Uuid id;

    virtual std::shared_ptr<components::WebSocketMessageHandler> getMessageHandler();
    virtual std::shared_ptr<handler::WebSocketRequestHandler> getRequestHandler();

    /// One final text frame with the text's bytes, however long. Throws `WebSocketException`
    /// when the frame cannot be written whole; nothing is retried.
    virtual void sendTextMessage(std::string_view text);
    /// One final binary frame; throws like `sendTextMessage`.
    virtual void sendBinaryMessage(std::span<const std::uint8_t> bytes);
    /// One closing frame with `status` and `message`; a message longer than 123 bytes throws
    /// before anything is written.
    virtual void sendCloseMessage(frame::WebSocketCloseStatusCode status, std::string_view message);

    /// Ends the connection from the server's side: a closing frame with status 1000 (a failure
    /// to send it is logged at WARN and passed over), `closeStream` on each stream that is a
    /// `ClosableStream`, then `onConnectionClosed`. Runs once: later calls do nothing. It does
    /// not touch the handler's table (`removeConnection` does, then calls this).
    virtual void close();

private:
    friend class handler::WebSocketRequestHandler;

    /// The input stream, for the reader thread; null once the connection has ended.
    std::shared_ptr<streams::interfaces::InputStream> readerInputStream();
    /// A pong with the ping's payload, under the frame lock.
    void sendPong(std::span<const std::uint8_t> pingPayload);
    /// Lets go of both streams; called once the reader thread has stopped.
    void end();

    template <typename Write>
    void writeFrame(Write&& write);

    std::mutex frameMutex;
    /// Guarded by frameMutex.
    std::shared_ptr<streams::interfaces::InputStream> inputStream;
    /// Guarded by frameMutex.
    std::shared_ptr<streams::interfaces::OutputStream> outputStream;
    const std::shared_ptr<components::WebSocketMessageHandler> messageHandler;
    const std::shared_ptr<handler::WebSocketRequestHandler> requestHandler;
    std::atomic<bool> closed{false};
};

} // namespace korvo_http_websockets::connection
