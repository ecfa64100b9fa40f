// The WebSocket frame reader with the reassembly of fragmented messages: the reader loop of an
// upgraded connection, run on the fuzzer's thread, over what a client sends after the
// handshake.
//
// Input: the client's bytes, first frame header first.
//
// Besides the sanitizers: the messages delivered and the frames written back (pongs) are the
// same whether the connection delivers the input in one piece or one byte at a time, and
// whether it closes or fails after the input; no
// message is longer than the message limit or than the input itself; everything written back
// reads as whole, final, unmasked pong frames of at most 125 bytes.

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
using korvo_http_websockets::connection::WebSocketConnection;
using korvo_http_websockets::handler::WebSocketRequestHandler;
using streams::types::array::ArrayOutputStream;

/// Keeps every message, marked by its kind.
class Recorder : public components::WebSocketMessageHandler {
public:
    void onTextMessage(components::WebSocketTextMessage msg) override {
        messages.push_back("text:" + msg.payload);
    }
    void onBinaryMessage(components::WebSocketBinaryMessage msg) override {
        messages.push_back("binary:" + std::string(msg.payload.begin(), msg.payload.end()));
    }

    std::vector<std::string> messages;
};

struct Session {
    std::vector<std::string> messages;
    std::vector<std::uint8_t> written;
};

Session serve(std::string_view wire, std::size_t pieceSize,
              fuzz::Ending ending = fuzz::Ending::CLOSED) {
    auto recorder = std::make_shared<Recorder>();
    auto handler = std::make_shared<WebSocketRequestHandler>(recorder);
    auto output = std::make_shared<ArrayOutputStream<std::uint8_t>>(
        streams::types::array::byteArrayOutputStream());
    auto conn = std::make_shared<WebSocketConnection>(
        recorder, handler,
        streams::interfaces::inputStreamObjectFor(fuzz::connectionOver(wire, pieceSize, ending)),
        streams::interfaces::outputStreamObjectFor(output));
    handler->connectionHandler(conn);
    return {std::move(recorder->messages), output->toArray()};
}

void checkWrittenFrames(const std::vector<std::uint8_t>& written) {
    std::string_view bytes(reinterpret_cast<const char*>(written.data()), written.size());
    auto input =
        streams::interfaces::inputStreamObjectFor(fuzz::connectionOver(bytes, bytes.size()));
    std::size_t offered = written.size();
    while (offered > 0) {
        frame::WebSocketFrame pong;
        try {
            pong = frame::receiveWebSocketFrame(*input);
        } catch (const components::WebSocketException&) {
            fuzz::fail("the frames written back read as whole frames");
        }
        fuzz::expect(pong.finalFragment && pong.opcode == static_cast<std::uint8_t>(
                                                              frame::WebSocketFrameOpcode::PONG),
                     "only final pongs are written back");
        fuzz::expect(pong.payload.size() <= frame::MAX_CONTROL_FRAME_PAYLOAD_LENGTH,
                     "a pong carries at most 125 bytes");
        std::size_t frameLength = 2 + pong.payload.size();
        fuzz::expect(frameLength <= offered, "the frames written back read as whole frames");
        offered -= frameLength;
    }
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
    fuzz::expect(whole.messages == byteByByte.messages,
                 "the messages do not depend on how the bytes arrive");
    fuzz::expect(whole.written == byteByByte.written,
                 "the frames written back do not depend on how the bytes arrive");
    Session failed = serve(wire, wire.size(), fuzz::Ending::FAILED);
    fuzz::expect(failed.messages == whole.messages && failed.written == whole.written,
                 "a connection that fails after the input serves what one that closes does");
    for (const std::string& message : whole.messages) {
        std::size_t payload = message.size() - message.find(':') - 1;
        fuzz::expect(payload <= frame::MAX_MESSAGE_LENGTH, "a message keeps to the limit");
        fuzz::expect(payload <= wire.size(), "a message is no longer than what was sent");
    }
    checkWrittenFrames(whole.written);
    return 0;
}
