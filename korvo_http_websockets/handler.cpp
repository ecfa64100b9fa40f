#include "korvo_http_websockets/handler.hpp"

#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "platform/format.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <openssl/evp.h>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvo_http_websockets::handler {

namespace log = logvane::log_functions;
using components::WebSocketException;
using frame::WebSocketFrameOpcode;
using korvo_http_primitives::response::HttpStatus;

namespace {

constexpr std::string_view KEY_HEADER = "Sec-WebSocket-Key";
// Appended to the client's key before hashing (RFC 6455, section 1.3).
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

RequestVerificationResponse verifyWebSocketRequest(const ServerHttpRequest& r) {
    if (r.method != "GET") {
        return RequestVerificationResponse::INVALID_METHOD;
    }
    const std::vector<std::string>* key = r.findHeader(KEY_HEADER);
    if (key == nullptr || key->empty()) {
        return RequestVerificationResponse::MISSING_KEY;
    }
    return RequestVerificationResponse::VALID;
}

void sendErrorResponse(ServerHttpResponse& response,
                       const korvo_http_primitives::response::StatusInfo& status,
                       std::string_view msg) {
    response.status = status;
    response.writeBodyString(msg, "text/plain");
}

std::string generateWebSocketAcceptHeader(std::string_view key) {
    std::string input;
    input.reserve(key.size() + ACCEPT_GUID.size());
    input.append(key).append(ACCEPT_GUID);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha1(), nullptr) !=
        1) {
        throw platform::Exception("Failed to compute the SHA-1 digest of a websocket key.");
    }
    // Base64 writes four characters per three bytes, and a terminating NUL.
    std::array<unsigned char, (EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1> encoded{};
    int encodedLength =
        EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLength));
    return {reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(encodedLength)};
}

void sendSwitchingProtocolsResponse(const ServerHttpRequest& request,
                                    ServerHttpResponse& response) {
    const std::vector<std::string>* keys = request.findHeader(KEY_HEADER);
    platform::check(keys != nullptr && !keys->empty(),
                    "A switching-protocols answer needs a verified Sec-WebSocket-Key header.");
    const std::string& key = keys->front();
    response.status = HttpStatus::SWITCHING_PROTOCOLS;
    response.headers.add("Upgrade", "websocket");
    response.headers.add("Connection", "Upgrade");
    response.headers.add("Sec-WebSocket-Accept", generateWebSocketAcceptHeader(key));
    // Sends the head. A failure shows later, when the connection's reader fails.
    (void)response.outputStream->writeToStream(std::span<const std::uint8_t>());
}

WebSocketRequestHandler::WebSocketRequestHandler(
    std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
    connection::WebSocketTimeLimits timeLimits)
    : messageHandler(std::move(messageHandler))
    , timeLimits(timeLimits) {}

void WebSocketRequestHandler::handle(ServerHttpRequest& request, ServerHttpResponse& response) {
    switch (verifyWebSocketRequest(request)) {
    case RequestVerificationResponse::INVALID_METHOD:
        log::warnF("Received a %s request to a websocket request handler. Only GET requests are "
                   "expected.",
                   request.method);
        sendErrorResponse(response, HttpStatus::METHOD_NOT_ALLOWED,
                          "Only GET requests are allowed.");
        return;
    case RequestVerificationResponse::MISSING_KEY:
        log::warn("Received a request to a websocket request handler, but is missing the required "
                  "\"Sec-WebSocket-Key\" header.");
        sendErrorResponse(response, HttpStatus::BAD_REQUEST, "Missing Sec-WebSocket-Key header.");
        return;
    case RequestVerificationResponse::VALID:
        break;
    }
    sendSwitchingProtocolsResponse(request, response);
    auto conn = std::make_shared<WebSocketConnection>(
        messageHandler, shared_from_this(), request.inputStream, response.outputStream, timeLimits);
    addConnection(conn, request);
}

std::uint64_t WebSocketRequestHandler::connectionCount() {
    std::shared_lock lock(connectionsMutex);
    return connections.size();
}

void WebSocketRequestHandler::addConnection(const std::shared_ptr<WebSocketConnection>& conn,
                                            const ServerHttpRequest& request) {
    {
        std::unique_lock lock(connectionsMutex);
        connections[conn->id] = conn;
    }
    // The reader starts inside the callback's bracket, so that a close it makes at once reports
    // onConnectionClosed only after onConnectionEstablished has returned.
    conn->runCallback(true, [&] {
        startReader(conn);
        conn->getMessageHandler()->onConnectionEstablished(conn, request);
    });
    log::debugF("Added websocket connection: %s", conn->id);
}

void WebSocketRequestHandler::startReader(const std::shared_ptr<WebSocketConnection>& conn) {
    conn->setReaderWaiting(true);
    try {
        std::thread(runReader, shared_from_this(), conn).detach();
    } catch (...) {
        // Without a reader nothing would ever take the connection out of the table again.
        conn->setReaderWaiting(false);
        std::unique_lock lock(connectionsMutex);
        connections.erase(conn->id);
        throw;
    }
}

void WebSocketRequestHandler::removeConnection(const std::shared_ptr<WebSocketConnection>& conn) {
    bool wasRegistered = false;
    {
        std::unique_lock lock(connectionsMutex);
        wasRegistered = connections.erase(conn->id) != 0;
    }
    if (wasRegistered) {
        conn->close();
    }
    log::debugF("Removed websocket connection: %s", conn->id);
}

std::vector<std::shared_ptr<WebSocketConnection>> WebSocketRequestHandler::registeredConnections() {
    std::vector<std::shared_ptr<WebSocketConnection>> registered;
    std::shared_lock lock(connectionsMutex);
    registered.reserve(connections.size());
    for (const auto& entry : connections) {
        registered.push_back(entry.second);
    }
    return registered;
}

// The sends go out after the read lock is released: a client that stops reading then holds up
// only the broadcasting thread, never an upgrade or a removal waiting for the write lock (and,
// behind that writer, every other broadcast). The connection whose frame fails has its socket
// shut down by the send; its reader then takes it out of the table.
template <typename Send>
void WebSocketRequestHandler::broadcastWith(
    const std::vector<std::shared_ptr<WebSocketConnection>>& targets, Send&& send) {
    for (const auto& conn : targets) {
        try {
            send(*conn);
        } catch (const WebSocketException& e) {
            log::warnF("Failed to broadcast to client %s: %s", conn->id, e.message());
        }
    }
}

void WebSocketRequestHandler::broadcast(std::string_view text) {
    auto targets = registeredConnections();
    log::debugF("Broadcasting %d-length text message to %d clients.", text.size(),
                targets.size());
    broadcastWith(targets, [text](WebSocketConnection& conn) { conn.sendTextMessage(text); });
}

void WebSocketRequestHandler::broadcast(std::span<const std::uint8_t> data) {
    auto targets = registeredConnections();
    log::debugF("Broadcasting %d bytes of binary data to %d clients.", data.size(),
                targets.size());
    broadcastWith(targets, [data](WebSocketConnection& conn) { conn.sendBinaryMessage(data); });
}

// Whatever escapes the reader ends this thread only; the connection then lets go of its
// streams in any case, so that its socket is released.
void WebSocketRequestHandler::runReader(const std::shared_ptr<WebSocketRequestHandler>& handler,
                                        const std::shared_ptr<WebSocketConnection>& conn) {
    try {
        handler->connectionHandler(conn);
    } catch (...) {
        // Nothing is left to tell: the connection is out of the table or cannot be served.
    }
    conn->end();
}

void WebSocketRequestHandler::connectionHandler(const std::shared_ptr<WebSocketConnection>& conn) {
    log::debugF("Started routine to monitor websocket connection %s.", conn->id);
    std::shared_ptr<streams::interfaces::InputStream> input = conn->readerInputStream();
    try {
        while (input != nullptr && !conn->hasReceivedClosingFrame()) {
            frame::WebSocketFrame f = frame::receiveWebSocketFrame(*input);
            auto opcode = static_cast<WebSocketFrameOpcode>(f.opcode);
            if (opcode == WebSocketFrameOpcode::CONNECTION_CLOSE) {
                // Marked first: with the client's closing frame in, close ends the socket at once.
                conn->closingFrameReceived();
                removeConnection(conn);
                break;
            }
            if (conn->isClosing()) {
                continue; // our closing frame is out: only the client's answer counts now
            }
            switch (opcode) {
            case WebSocketFrameOpcode::CONTINUATION:
                log::warn("Got websocket CONTINUATION frame when not expecting one. Ignoring.");
                break;
            case WebSocketFrameOpcode::TEXT_FRAME:
            case WebSocketFrameOpcode::BINARY_FRAME:
                handleClientDataFrame(conn, std::move(f));
                break;
            case WebSocketFrameOpcode::PING:
                conn->sendPong(f.payload);
                break;
            case WebSocketFrameOpcode::PONG:
            case WebSocketFrameOpcode::CONNECTION_CLOSE: // handled above
                break;
            }
        }
    } catch (const std::exception& e) {
        // No answer to a closing frame can come any more, so close need not wait for one.
        conn->setReaderWaiting(false);
        log::error(e);
        removeConnection(conn);
    }
    log::debugF("Routine to monitor websocket connection %s has ended.", conn->id);
}

void WebSocketRequestHandler::handleClientDataFrame(
    const std::shared_ptr<WebSocketConnection>& conn, frame::WebSocketFrame f) {
    const bool text = f.opcode == static_cast<std::uint8_t>(WebSocketFrameOpcode::TEXT_FRAME);
    // The frame is this call's own, so its payload can become the message without a copy.
    std::vector<std::uint8_t> payload = std::move(f.payload);
    bool finalFragment = f.finalFragment;
    std::shared_ptr<streams::interfaces::InputStream> input;
    while (!finalFragment) {
        if (conn->isClosing()) {
            return; // the rest of the message is ignored with everything else but the answer
        }
        if (input == nullptr) {
            input = conn->readerInputStream();
        }
        // The reader refuses a fragment that would grow the message past its limit before it
        // allocates the fragment's payload.
        frame::WebSocketFrame next = frame::receiveWebSocketFrame(*input, payload.size());
        if (next.opcode != static_cast<std::uint8_t>(WebSocketFrameOpcode::CONTINUATION)) {
            if (next.opcode ==
                static_cast<std::uint8_t>(WebSocketFrameOpcode::CONNECTION_CLOSE)) {
                conn->closingFrameReceived();
            }
            removeConnection(conn);
            log::warnF("Received invalid websocket frame opcode %s when expecting a CONTINUATION "
                       "frame.",
                       static_cast<WebSocketFrameOpcode>(next.opcode));
            return;
        }
        payload.insert(payload.end(), next.payload.begin(), next.payload.end());
        finalFragment = next.finalFragment;
    }
    auto messageHandler = conn->getMessageHandler();
    // Not once the connection is closing: no callback follows onConnectionClosed.
    conn->runCallback(false, [&] {
        if (text) {
            messageHandler->onTextMessage({conn, std::string(payload.begin(), payload.end())});
        } else {
            messageHandler->onBinaryMessage({conn, std::move(payload)});
        }
    });
}

} // namespace korvo_http_websockets::handler
