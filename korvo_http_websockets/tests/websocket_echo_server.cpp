// A WebSocket server for tests with real clients: it echoes every text and binary message to
// its sender, except that a text message beginning with "broadcast:" goes to every
// connection instead. Each closed connection is reported on standard output as
// "Connection closed: <id>" at INFO, so that a test can count the closes.
//
//     websocket_echo_server PORT
//
// Listens on 127.0.0.1:PORT until the process is stopped.

#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_websockets/korvo_http_websockets.hpp"
#include "logvane/log_functions.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

using namespace korvo_http_websockets;

constexpr std::string_view BROADCAST_PREFIX = "broadcast:";

class EchoHandler : public components::WebSocketMessageHandler {
public:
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

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string_view argument = argc == 2 ? argv[1] : "";
    auto [end, failure] = std::from_chars(argument.begin(), argument.end(), port);
    if (argument.empty() || failure != std::errc() || end != argument.end()) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    auto config = korvo_http_transport::http1::task_pool::defaultConfig();
    config.port = port;
    auto handler =
        std::make_shared<handler::WebSocketRequestHandler>(std::make_shared<EchoHandler>());
    korvo_http_transport::http1::task_pool::TaskPoolHttp1Transport transport(handler, config);
    transport.start();
    return 0;
}
