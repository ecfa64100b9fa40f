// A WebSocket server for tests with real clients: it echoes every text and binary message to
// its sender, except that a text message beginning with "broadcast:" goes to every
// connection instead. Each closed connection is reported on standard output as
// "Connection closed: <id>" at INFO, so that a test can count the closes. An upgrade to the
// path "/reject-on-connect" makes onConnectionEstablished throw.
//
//     websocket_echo_server PORT [SEND_TIMEOUT_MS [CLOSE_TIMEOUT_MS]]
//
// Listens on 127.0.0.1:PORT until the process is stopped. SEND_TIMEOUT_MS replaces the
// transport's send time-out and the frame's, so that a test of a client that stops reading ends
// soon; CLOSE_TIMEOUT_MS the time a client has to answer the server's closing frame.

#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_websockets/korvo_http_websockets.hpp"
#include "logvane/log_functions.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

using namespace korvo_http_websockets;

constexpr std::string_view BROADCAST_PREFIX = "broadcast:";

class EchoHandler : public components::WebSocketMessageHandler {
public:
    void onConnectionEstablished(const std::shared_ptr<connection::WebSocketConnection>&,
                                 const korvo_http_primitives::request::ServerHttpRequest& request)
        override {
        if (request.url == "/reject-on-connect") {
            throw std::runtime_error("Rejected on connect.");
        }
    }

    void onTextMessage(components::WebSocketTextMessage msg) override {
        if (msg.payload.starts_with(BROADCAST_PREFIX)) {
            msg.conn->getRequestHandler()->broadcast(std::string_view(msg.payload));
            return;
        }
        msg.conn->sendTextMessage(msg.payload);
    }

    void onBinaryMessage(components::WebSocketBinaryMessage msg) override {
        msg.conn->sendBinaryMessage(msg.payload);
    }

    void onConnectionClosed(const std::shared_ptr<connection::WebSocketConnection>& conn) override {
        logvane::log_functions::infoF("Connection closed: %s", conn->id);
    }
};

} // namespace

template <typename Number>
bool parseNumber(std::string_view text, Number& number) {
    auto [end, failure] = std::from_chars(text.begin(), text.end(), number);
    return !text.empty() && failure == std::errc() && end == text.end();
}

int main(int argc, char** argv) {
    auto config = korvo_http_transport::http1::task_pool::defaultConfig();
    connection::WebSocketTimeLimits timeLimits;
    std::uint32_t sendTimeoutMs = 0;
    std::uint32_t closeTimeoutMs = 0;
    if (argc < 2 || argc > 4 || !parseNumber(argv[1], config.port) ||
        (argc >= 3 && !parseNumber(argv[2], sendTimeoutMs)) ||
        (argc == 4 && !parseNumber(argv[3], closeTimeoutMs))) {
        std::fprintf(stderr, "usage: %s PORT [SEND_TIMEOUT_MS [CLOSE_TIMEOUT_MS]]\n", argv[0]);
        return 2;
    }
    if (argc >= 3) {
        config.sendTimeout = std::chrono::milliseconds(sendTimeoutMs);
        timeLimits.frameSendTimeout = config.sendTimeout;
    }
    if (argc == 4) {
        timeLimits.closeHandshakeTimeout = std::chrono::milliseconds(closeTimeoutMs);
    }
    auto handler = std::make_shared<handler::WebSocketRequestHandler>(
        std::make_shared<EchoHandler>(), timeLimits);
    korvo_http_transport::http1::task_pool::TaskPoolHttp1Transport transport(handler, config);
    transport.start();
    return 0;
}
