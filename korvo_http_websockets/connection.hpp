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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

/// The longest one whole frame may take to write when the application sets no other limit: the
/// transport's own default send time-out. The bound is for the frame, not for each write of it,
/// so a client that takes a little of every write cannot stretch one frame without end.
inline constexpr std::chrono::milliseconds DEFAULT_FRAME_SEND_TIMEOUT{10'000};
/// How long a client has to answer the server's closing frame with its own before its socket
/// is shut down. Without it a client that stays silent after the server's closing frame would
/// keep its reader thread and its descriptor for ever. A client answers at once, within a round
/// trip; a few seconds leave a slow link room and still free a removed client's thread and
/// descriptor soon.
inline constexpr std::chrono::milliseconds CLOSE_HANDSHAKE_TIMEOUT{5'000};

/// How long a connection waits for its client at the two points where it would otherwise wait
/// without end; zero means no limit. Both are enforced by shutting the socket down, which the
/// connection can do only when its input stream is a `ClosableStream`.
struct WebSocketTimeLimits {
    /// The longest one frame may take to write, from its first byte to its last.
    std::chrono::milliseconds frameSendTimeout = DEFAULT_FRAME_SEND_TIMEOUT;
    /// How long the client has to answer the server's closing frame.
    std::chrono::milliseconds closeHandshakeTimeout = CLOSE_HANDSHAKE_TIMEOUT;
};

namespace detail {
struct Deadline;
} // namespace detail

/// One client after a successful upgrade. Always owned by a `std::shared_ptr` (`close` and the
/// callbacks hand out `shared_from_this()`).
///
/// Sends may come from any thread at once: each frame is written whole under the
/// connection's frame lock, so frames never interleave on the wire. The frame lock is held
/// while a frame is written and for nothing else, and a frame that is not written within
/// `frameSendTimeout` has its socket shut down, so a client that stops reading holds up only
/// the senders to its own connection, and only once.
///
/// A frame write that fails or runs out of time part way leaves the client inside a frame, so
/// the connection ends there: its socket is shut down (its reader then fails, takes it out of
/// the handler's table and closes it), and every later send throws "The websocket connection
/// <id> has ended.". Once the closing frame has gone out, sends throw the same: no frame follows
/// the closing frame.
///
/// The connection ends when its reader thread stops, after it has left the handler's table:
/// it then shuts the socket down and lets go of both streams, which releases the descriptor.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    /// Stores the four references and draws `id`. Both streams must stay valid as long as the
    /// connection holds them.
    WebSocketConnection(std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
                        std::shared_ptr<handler::WebSocketRequestHandler> requestHandler,
                        std::shared_ptr<streams::interfaces::InputStream> inputStream,
                        std::shared_ptr<streams::interfaces::OutputStream> outputStream,
                        WebSocketTimeLimits timeLimits = {});
    virtual ~WebSocketConnection();

    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    /// The key of the handler's table and the connection's name in log lines; never changes.
    const Uuid id;

    virtual std::shared_ptr<components::WebSocketMessageHandler> getMessageHandler();
    virtual std::shared_ptr<handler::WebSocketRequestHandler> getRequestHandler();

    /// One final text frame with the text's bytes, however long. Throws `WebSocketException`
    /// when the frame cannot be written whole (the connection has then ended), and once the
    /// connection is closing or has ended; nothing is retried.
    virtual void sendTextMessage(std::string_view text);
    /// One final binary frame; throws like `sendTextMessage`.
    virtual void sendBinaryMessage(std::span<const std::uint8_t> bytes);
    /// One closing frame with `status` and `message`, after which no frame is written; a
    /// message longer than 123 bytes throws before anything is written. The client then has
    /// `closeHandshakeTimeout` to answer with its own closing frame.
    virtual void sendCloseMessage(frame::WebSocketCloseStatusCode status, std::string_view message);

    /// Ends the connection from the server's side: a closing frame with status 1000 (unless one
    /// has gone out already; a failure to send it is logged at WARN and passed over), then
    /// `onConnectionClosed`. From its start no callback of the connection begins, and close
    /// does not wait for one that is running (it may be the caller): `onConnectionClosed` then
    /// runs on that callback's thread as soon as it returns.
    ///
    /// While the reader waits for the client's answer, the socket stays open until the answer
    /// comes or `closeHandshakeTimeout` has passed; otherwise (the client's closing frame has
    /// arrived, the closing frame could not be sent, no reader runs) `closeStream` is called at
    /// once on each stream that is a `ClosableStream`. Runs once: later calls do nothing. It
    /// does not touch the handler's table (`removeConnection` does, then calls this).
    virtual void close();

private:
    friend class handler::WebSocketRequestHandler;
    friend struct detail::Deadline;

    enum class FrameKind : std::uint8_t { DATA, PONG, CLOSE };

    // The reader thread's side, used by the handler.

    /// The input stream, for the reader thread; null once the connection has ended.
    std::shared_ptr<streams::interfaces::InputStream> readerInputStream();
    /// A reader will wait for the client's answer to a closing frame, or no longer does.
    void setReaderWaiting(bool waiting);
    /// The client's closing frame has arrived: the closing handshake is complete once the
    /// server's closing frame is out.
    void closingFrameReceived();
    bool hasReceivedClosingFrame() const;
    /// The server's close has begun: the reader acts on nothing but the client's closing frame.
    bool isClosing() const;
    /// A pong with the ping's payload, under the frame lock; nothing once the connection is
    /// closing or has ended.
    void sendPong(std::span<const std::uint8_t> pingPayload);
    /// Runs one callback of the application, unless the connection is closing and `evenWhenClosing`
    /// is false; a close that comes meanwhile reports `onConnectionClosed` after it.
    template <typename Callback>
    void runCallback(bool evenWhenClosing, Callback&& callback);
    /// Marks a callback as running; false (and nothing marked) when the connection is closing
    /// and `evenWhenClosing` is false.
    bool enterCallback(bool evenWhenClosing);
    /// Ends what `enterCallback` began, reporting a close that came meanwhile.
    void leaveCallback();
    /// Shuts the socket down, lets go of both streams; called once the reader thread has
    /// stopped.
    void end();

    template <typename Write>
    void writeFrame(FrameKind kind, Write&& write);
    /// Arms the deadline by which the socket is shut down unless `disarmDeadline` comes first.
    void armDeadline(std::chrono::milliseconds timeLimit);
    void disarmDeadline();
    /// The watcher found the deadline passed.
    void deadlinePassed();
    /// `closeStream` on each stream that is a `ClosableStream`, once.
    void shutDown();
    void reportClosed();

    std::mutex frameMutex;
    /// Guarded by frameMutex.
    std::shared_ptr<streams::interfaces::InputStream> inputStream;
    /// Guarded by frameMutex.
    std::shared_ptr<streams::interfaces::OutputStream> outputStream;
    /// Guarded by frameMutex: the closing frame has been written.
    bool closingFrameWritten = false;
    // Ends the streams without holding them: a blocked frame write holds the frame lock, and
    // the streams must be released when the reader stops, whoever still holds the connection.
    const std::weak_ptr<streams::interfaces::InputStream> inputToShutDown;
    const std::weak_ptr<streams::interfaces::OutputStream> outputToShutDown;
    const std::shared_ptr<components::WebSocketMessageHandler> messageHandler;
    const std::shared_ptr<handler::WebSocketRequestHandler> requestHandler;
    const WebSocketTimeLimits timeLimits;
    /// Shared with the deadline watcher, which outlives no connection it checks.
    const std::shared_ptr<detail::Deadline> deadline;

    /// No frame may be written any more (a frame failed or ran out of time, the closing frame
    /// is out, or the connection has ended). Set under frameMutex, or by the deadline watcher
    /// while a blocked writer holds it.
    std::atomic<bool> framesEnded{false};
    std::atomic<bool> shutDownDone{false};
    std::atomic<bool> readerWaiting{false};
    std::atomic<bool> closeReceived{false};

    std::mutex callbackMutex;
    /// Written under callbackMutex; read without it by the reader loop.
    std::atomic<bool> closing{false};
    /// Guarded by callbackMutex.
    int callbacksRunning = 0;
    /// Guarded by callbackMutex: `onConnectionClosed` waits for the running callbacks.
    bool closedReportPending = false;
};

template <typename Callback>
void WebSocketConnection::runCallback(bool evenWhenClosing, Callback&& callback) {
    if (!enterCallback(evenWhenClosing)) {
        return;
    }
    try {
        std::forward<Callback>(callback)();
    } catch (...) {
        leaveCallback();
        throw;
    }
    leaveCallback();
}

} // namespace korvo_http_websockets::connection
