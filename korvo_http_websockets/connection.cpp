#include "korvo_http_websockets/connection.hpp"

#include "logvane/log_functions.hpp"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <uuid/uuid.h>

namespace korvo_http_websockets::connection {

namespace log = logvane::log_functions;
using components::WebSocketException;
using streams::interfaces::ClosableStream;

Uuid Uuid::randomV4() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes.data());
    return uuid;
}

std::string Uuid::toString() const {
    char text[37];
    uuid_unparse_lower(bytes.data(), text);
    return {text, 36};
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
    // The bits are random, so any eight of them make a good hash.
    std::uint64_t half;
    std::memcpy(&half, uuid.bytes.data(), sizeof half);
    return std::hash<std::uint64_t>{}(half);
}

WebSocketConnection::WebSocketConnection(
    std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
    std::shared_ptr<handler::WebSocketRequestHandler> requestHandler,
    std::shared_ptr<streams::interfaces::InputStream> inputStream,
    std::shared_ptr<streams::interfaces::OutputStream> outputStream)
    : id(Uuid::randomV4())
    , inputStream(std::move(inputStream))
    , outputStream(std::move(outputStream))
    , messageHandler(std::move(messageHandler))
    , requestHandler(std::move(requestHandler)) {}

std::shared_ptr<components::WebSocketMessageHandler> WebSocketConnection::getMessageHandler() {
    return messageHandler;
}

std::shared_ptr<handler::WebSocketRequestHandler> WebSocketConnection::getRequestHandler() {
    return requestHandler;
}

template <typename Write>
void WebSocketConnection::writeFrame(Write&& write) {
    std::lock_guard lock(frameMutex);
    if (outputStream == nullptr) {
        throw WebSocketException("The websocket connection " + id.toString() + " has ended.");
    }
    std::forward<Write>(write)(*outputStream);
}

void WebSocketConnection::sendTextMessage(std::string_view text) {
    writeFrame([text](auto& stream) { frame::sendWebSocketTextFrame(stream, text); });
}

void WebSocketConnection::sendBinaryMessage(std::span<const std::uint8_t> bytes) {
    writeFrame([bytes](auto& stream) { frame::sendWebSocketBinaryFrame(stream, bytes); });
}

void WebSocketConnection::sendCloseMessage(frame::WebSocketCloseStatusCode status,
                                           std::string_view message) {
    writeFrame([status, message](auto& stream) {
        frame::sendWebSocketCloseFrame(stream, status, message);
    });
}

void WebSocketConnection::sendPong(std::span<const std::uint8_t> pingPayload) {
    writeFrame([pingPayload](auto& stream) { frame::sendWebSocketPongFrame(stream, pingPayload); });
}

void WebSocketConnection::close() {
    // A second close would send a second closing frame and report the end twice.
    if (closed.exchange(true)) {
        return;
    }
    try {
        sendCloseMessage(frame::WebSocketCloseStatusCode::NORMAL_CLOSURE, "");
    } catch (const WebSocketException& e) {
        log::warn("Failed to send a CLOSE message when closing connection " + id.toString(), &e);
    }
    std::shared_ptr<streams::interfaces::InputStream> input;
    std::shared_ptr<streams::interfaces::OutputStream> output;
    {
        std::lock_guard lock(frameMutex);
        input = inputStream;
        output = outputStream;
    }
    if (auto* closable = dynamic_cast<ClosableStream*>(input.get())) {
        (void)closable->closeStream(); // the connection is over either way
    }
    if (auto* closable = dynamic_cast<ClosableStream*>(output.get())) {
        (void)closable->closeStream();
    }
    messageHandler->onConnectionClosed(shared_from_this());
}

std::shared_ptr<streams::interfaces::InputStream> WebSocketConnection::readerInputStream() {
    std::lock_guard lock(frameMutex);
    return inputStream;
}

void WebSocketConnection::end() {
    std::shared_ptr<streams::interfaces::InputStream> input;
    std::shared_ptr<streams::interfaces::OutputStream> output;
    {
        std::lock_guard lock(frameMutex);
        input = std::exchange(inputStream, nullptr);
        output = std::exchange(outputStream, nullptr);
    }
    // The last references usually go here, outside the lock: releasing them closes the socket.
}

} // namespace korvo_http_websockets::connection
