// The WebSocket frame reader with the reassembly of fragmented messages and the closing
// handshake: the reader loop of an upgraded connection, run on the fuzzer's thread, over what
// a client sends after the handshake.
//
// Input: the client's bytes, first frame header first.
//
// The application answers from its callbacks as applications do: a text message that begins
// with "echo" is sent back, one that begins with "close" closes the connection from inside the
// callback. The connection has no time limits, so no watcher thread runs.
//
// Besides the sanitizers: the messages delivered and the frames written back are the same
// whether the connection delivers the input in one piece or one byte at a time, and whether
// it closes or fails after the input; no message is longer than the message limit or than the
// input itself; no callback runs after `onConnectionClosed`, which runs at most once, and only
// after the closing frame went out; everything written back reads as whole, final, unmasked
// frames (pongs of at most 125 bytes, echoed texts, one closing frame with status 1000), and
// nothing follows the closing frame.

#include "fuzz/harness.hpp"
#include "korvo_http_websockets/components.hpp"
#include "korvo_http_websockets/connection.hpp"
#include "korvo_http_websockets/frame.hpp"
#include "korvo_http_websockets/handler.hpp"
#include "logvane/logvane.hpp"
#include "streams/interfaces.hpp"
#include "streams/types/array.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace components = korvo_http_websockets::components;
namespace frame = korvo_http_websockets::frame;
using frame::WebSocketFrameOpcode;
using korvo_http_websockets::connection::WebSocketConnection;
using korvo_http_websockets::connection::WebSocketTimeLimits;
using korvo_http_websockets::handler::WebSocketRequestHandler;
using streams::types::array::ArrayOutputStream;

constexpr std::string_view CLOSED = "closed";

/// Keeps every event, messages marked by their kind, and answers as described above.
class Application : public components::WebSocketMessageHandler {
public:
    void onTextMessage(components::WebSocketTextMessage msg) override {
        record("text:" + msg.payload);
        if (msg.payload.starts_with("echo")) {
            msg.conn->sendTextMessage(msg.payload);
        } else if (msg.payload.starts_with("close")) {
            msg.conn->close();
        }
    }
    void onBinaryMessage(components::WebSocketBinaryMessage msg) override {
        record("binary:" + std::string(msg.payload.begin(), msg.payload.end()));
    }
    void onConnectionClosed(const std::shared_ptr<WebSocketConnection>&) override {
        record(std::string(CLOSED));
    }

    std::vector<std::string> events;

private:
    void record(std::string event) {
        fuzz::expect(events.empty() || events.back() != CLOSED,
                     "no callback runs after onConnectionClosed");
        events.push_back(std::move(event));
    }
};

struct Session {
    std::vector<std::string> events;
    std::vector<std::uint8_t> written;
};

Session serve(std::string_view wire, std::size_t pieceSize,
              fuzz::Ending ending = fuzz::Ending::CLOSED) {
    const WebSocketTimeLimits noLimits{.frameSendTimeout = {}, .closeHandshakeTimeout = {}};
    auto application = std::make_shared<Application>();
    auto handler = std::make_shared<WebSocketRequestHandler>(application, noLimits);
    auto output = std::make_shared<ArrayOutputStream<std::uint8_t>>(
        streams::types::array::byteArrayOutputStream());
    auto conn = std::make_shared<WebSocketConnection>(
        application, handler,
        streams::interfaces::inputStreamObjectFor(fuzz::connectionOver(wire, pieceSize, ending)),
        streams::interfaces::outputStreamObjectFor(output), noLimits);
    handler->connectionHandler(conn);
    return {std::move(application->events), output->toArray()};
}

/// Reads the frames written back; true when a closing frame was among them.
bool checkWrittenFrames(const std::vector<std::uint8_t>& written) {
    std::string_view bytes(reinterpret_cast<const char*>(written.data()), written.size());
    auto input =
        streams::interfaces::inputStreamObjectFor(fuzz::connectionOver(bytes, bytes.size()));
    std::size_t left = written.size();
    bool closed = false;
    while (left > 0) {
        fuzz::expect(!closed, "nothing follows the closing frame");
        frame::WebSocketFrame sent;
        try {
            sent = frame::receiveWebSocketFrame(*input);
        } catch (const components::WebSocketException&) {
            fuzz::fail("the frames written back read as whole frames");
        }
        fuzz::expect(sent.finalFragment, "every frame written back is final");
        auto opcode = static_cast<WebSocketFrameOpcode>(sent.opcode);
        std::size_t length = sent.payload.size();
        if (opcode == WebSocketFrameOpcode::PONG) {
            fuzz::expect(length <= frame::MAX_CONTROL_FRAME_PAYLOAD_LENGTH,
                         "a pong carries at most 125 bytes");
        } else if (opcode == WebSocketFrameOpcode::CONNECTION_CLOSE) {
            fuzz::expect(sent.payload == std::vector<std::uint8_t>{0x03, 0xE8},
                         "the closing frame carries status 1000 alone");
            closed = true;
        } else {
            fuzz::expect(
                opcode == WebSocketFrameOpcode::TEXT_FRAME &&
                    std::string_view(reinterpret_cast<const char*>(sent.payload.data()), length)
                        .starts_with("echo"),
                "only pongs, echoes and the closing frame are written back");
        }
        std::size_t header = length <= 125 ? 2 : length <= 0xFFFF ? 4 : 10;
        fuzz::expect(header + length <= left, "the frames written back read as whole frames");
        left -= header + length;
    }
    return closed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader logs each connection's end at ERROR with its stack, which would cost more than
    // the frames; the lines themselves are not what is under test here.
    auto& factory = dynamic_cast<logvane::DefaultLoggerFactory&>(*logvane::getLoggerFactory());
    factory.setModuleLevelPrefix("korvo_http_websockets", logvane::Level{100, "OFF"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wire = fuzz::inputText(data, size);
    Session whole = serve(wire, wire.size());
    Session byteByByte = serve(wire, 1);
    fuzz::expect(whole.events == byteByByte.events,
                 "the messages do not depend on how the bytes arrive");
    fuzz::expect(whole.written == byteByByte.written,
                 "the frames written back do not depend on how the bytes arrive");
    Session failed = serve(wire, wire.size(), fuzz::Ending::FAILED);
    fuzz::expect(failed.events == whole.events && failed.written == whole.written,
                 "a connection that fails after the input serves what one that closes does");

    for (const std::string& event : whole.events) {
        if (event == CLOSED) {
            continue;
        }
        std::size_t payload = event.size() - event.find(':') - 1;
        fuzz::expect(payload <= frame::MAX_MESSAGE_LENGTH, "a message keeps to the limit");
        fuzz::expect(payload <= wire.size(), "a message is no longer than what was sent");
    }
    bool closingFrameSent = checkWrittenFrames(whole.written);
    bool reportedClosed = !whole.events.empty() && whole.events.back() == CLOSED;
    fuzz::expect(reportedClosed == closingFrameSent,
                 "onConnectionClosed comes with the closing frame");
    return 0;
}
