/*
 * Turns the bytes of a WebSocket connection into frames and back. Reading goes header first: byte
 * 0, byte 1, extended length, limit checks, masking key, and only then the payload, which is
 * unmasked in place. Writing mirrors that order without a masking key, and the text, binary, close
 * and pong senders all end in sendWebSocketFrame with the final flag set. No state is kept between
 * calls, so the stream's position is the only link between steps, and each step relies on the
 * previous one having consumed exactly its own bytes.
 */
#include "korvo_http_websockets/frame.hpp"

#include "logvane/log_functions.hpp"
#include "platform/format.hpp"
#include "streams/types/array.hpp"
#include "streams/types/data.hpp"

#include <algorithm>
#include <limits>

namespace korvo_http_websockets::frame {

namespace log = logvane::log_functions;
using streams::interfaces::InputStream;
using streams::interfaces::OutputStream;
using streams::types::data::Endianness;

namespace {

// The masks for byte 0 (0x80, 0x70, 0x0F) and for byte 1 (0x80, 0x7F) each cover all eight bits
// without overlap, so every bit of both header bytes is looked at.
constexpr std::uint8_t FIN_BIT = 0x80;
constexpr std::uint8_t RESERVED_BITS = 0x70;
constexpr std::uint8_t OPCODE_BITS = 0x0F;
constexpr std::uint8_t MASK_BIT = 0x80;
constexpr std::uint8_t LENGTH_BITS = 0x7F;
// Doubles as a marker and a bound: it announces a 16-bit length, and it is also the first length
// that no longer fits in the 7 bits themselves.
constexpr std::uint8_t LENGTH_16_BIT = 126;
constexpr std::uint8_t LENGTH_64_BIT = 127;

// Decides which length limit applies to a frame. It is asked after parseFinAndOpcode has rejected
// unknown opcodes, so false then means 0, 1 or 2, a data frame.
bool isControlFrame(std::uint8_t opcode) {
    return opcode == static_cast<std::uint8_t>(WebSocketFrameOpcode::CONNECTION_CLOSE) ||
           opcode == static_cast<std::uint8_t>(WebSocketFrameOpcode::PING) ||
           opcode == static_cast<std::uint8_t>(WebSocketFrameOpcode::PONG);
}

// Borrows the text's storage without copying, so the result must not outlive the characters behind
// the view.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string_view enumMemberName(WebSocketFrameOpcode opcode) {
    switch (opcode) {
    case WebSocketFrameOpcode::CONTINUATION:
        return "CONTINUATION";
    case WebSocketFrameOpcode::TEXT_FRAME:
        return "TEXT_FRAME";
    case WebSocketFrameOpcode::BINARY_FRAME:
        return "BINARY_FRAME";
    case WebSocketFrameOpcode::CONNECTION_CLOSE:
        return "CONNECTION_CLOSE";
    case WebSocketFrameOpcode::PING:
        return "PING";
    case WebSocketFrameOpcode::PONG:
        return "PONG";
    }
    // Reachable because the enum has a fixed underlying type: any byte may be cast to it, named or
    // not.
    return {};
}

template <typename T>
T readDataOrThrow(InputStream& stream) {
    auto data = streams::types::data::dataInputStreamFor(&stream, Endianness::BigEndian);
    auto result = data.template readFromStream<T>();
    if (result.hasError()) {
        throw WebSocketException(std::move(result).error().message);
    }
    return std::move(result).value();
}

template <typename T>
void writeDataOrThrow(OutputStream& stream, T data) {
    auto output = streams::types::data::dataOutputStreamFor(&stream, Endianness::BigEndian);
    streams::utils::OptionalError failure = output.writeToStream(data);
    if (failure.present) {
        throw WebSocketException(std::move(failure.value.message));
    }
}

// The template bodies live in this file, so other files can link only against the instantiations
// listed here. A new value type needs a line here and a matching extern declaration in the header.
template std::uint8_t readDataOrThrow<std::uint8_t>(InputStream&);
template std::uint16_t readDataOrThrow<std::uint16_t>(InputStream&);
template std::uint64_t readDataOrThrow<std::uint64_t>(InputStream&);
template std::array<std::uint8_t, 4> readDataOrThrow<std::array<std::uint8_t, 4>>(InputStream&);
template void writeDataOrThrow<std::uint8_t>(OutputStream&, std::uint8_t);
template void writeDataOrThrow<std::uint16_t>(OutputStream&, std::uint16_t);
template void writeDataOrThrow<std::uint64_t>(OutputStream&, std::uint64_t);

std::pair<bool, std::uint8_t> parseFinAndOpcode(InputStream& stream) {
    auto byte0 = readDataOrThrow<std::uint8_t>(stream);
    // For example, 0x81 passes and yields a final frame with opcode 1, while 0xC1 leaves 0x40
    // under this mask and is refused.
    if ((byte0 & RESERVED_BITS) != 0) {
        throw WebSocketException("Reserved header bits are set.");
    }
    std::uint8_t opcode = byte0 & OPCODE_BITS;
    if (!validateOpcode(opcode)) {
        throw WebSocketException(platform::format::format("Invalid opcode: %d", opcode));
    }
    return {(byte0 & FIN_BIT) != 0, opcode};
}

// An initial length of 126 followed by the bytes 01 00 gives 256. The 64-bit form can announce
// anything up to 2^64 - 1, so the result must be checked against the limits before it sizes an
// allocation.
std::uint64_t readPayloadLength(InputStream& stream, std::uint8_t initialLength) {
    if (initialLength == LENGTH_16_BIT) {
        return readDataOrThrow<std::uint16_t>(stream);
    }
    if (initialLength == LENGTH_64_BIT) {
        return readDataOrThrow<std::uint64_t>(stream);
    }
    return initialLength;
}

std::vector<std::uint8_t> readPayload(InputStream& stream, std::uint64_t payloadLength) {
    // One read reports at most 2^32 - 1 bytes; the callers' bounds are far below that.
    if (payloadLength > std::numeric_limits<std::uint32_t>::max()) {
        platform::assertFailure("Frame payload length was not bounded before reading.");
    }
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(payloadLength));
    streams::utils::CountResult result = stream.readFromStream(payload);
    if (result.hasError()) {
        throw WebSocketException(std::move(result).error().message);
    }
    // A stream that ends early may report a smaller count rather than an error. Without this test
    // the zero-filled tail of the array would pass for received data.
    if (result.count() != payloadLength) {
        throw WebSocketException(
            platform::format::format("Read %d bytes instead of expected %d for message payload.",
                                     result.count(), payloadLength));
    }
    return payload;
}

// The key index starts again at 0 for each buffer, so a frame's payload must be passed whole: byte
// 5 uses mask[1], and 0x6A with a key byte of 0x02 becomes 0x68. XOR undoes itself, so a second
// call with the same key restores the input.
void unmaskData(std::span<std::uint8_t> buffer, std::array<std::uint8_t, 4> mask) {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] ^= mask[i % 4];
    }
}

WebSocketFrame receiveWebSocketFrame(InputStream& stream, std::uint64_t messageLengthSoFar) {
    auto [finalFragment, opcode] = parseFinAndOpcode(stream);
    bool controlFrame = isControlFrame(opcode);

    auto byte1 = readDataOrThrow<std::uint8_t>(stream);
    bool payloadMasked = (byte1 & MASK_BIT) != 0;
    // A byte of 0xFE means masked with initial length 126, so the real length follows in two more
    // bytes.
    std::uint8_t initialPayloadLength = byte1 & LENGTH_BITS;
    log::traceF("Websocket data frame Mask bit = %s, Initial payload length = %d", payloadMasked,
                initialPayloadLength);

    std::uint64_t payloadLength = readPayloadLength(stream, initialPayloadLength);
    if (controlFrame && payloadLength > MAX_CONTROL_FRAME_PAYLOAD_LENGTH) {
        throw WebSocketException("Control frame payload is too large.");
    }
    if (payloadLength > MAX_DATA_FRAME_PAYLOAD_LENGTH) {
        throw WebSocketException(
            platform::format::format("Frame payload of %d bytes exceeds the limit of %d bytes.",
                                     payloadLength, MAX_DATA_FRAME_PAYLOAD_LENGTH));
    }
    // The inner minimum keeps the unsigned subtraction from wrapping when the count so far is
    // already past the limit; the room left is then 0 and only an empty fragment passes. After
    // 16,000,000 bytes, 777,216 remain, so a fragment of 800,000 is refused. Control frames are
    // exempt because their payload is no part of the message.
    if (!controlFrame && payloadLength > MAX_MESSAGE_LENGTH - std::min(messageLengthSoFar,
                                                                       MAX_MESSAGE_LENGTH)) {
        throw WebSocketException(platform::format::format(
            "Fragmented message is longer than the limit of %d bytes.", MAX_MESSAGE_LENGTH));
    }

    std::array<std::uint8_t, 4> mask{};
    // The key is read even when the payload is empty; left in the stream, its four bytes would be
    // taken for the next frame's header.
    if (payloadMasked) {
        mask = readDataOrThrow<std::array<std::uint8_t, 4>>(stream);
    }
    log::traceF("Receiving websocket frame: (FIN=%s,OP=%d,MASK=%s,LENGTH=%d)", finalFragment,
                opcode, payloadMasked, payloadLength);

    std::vector<std::uint8_t> payload = readPayload(stream, payloadLength);
    if (payloadMasked) {
        unmaskData(payload, mask);
    }
    return {finalFragment, opcode, std::move(payload)};
}

void sendWebSocketFrame(OutputStream& stream, const WebSocketFrameView& frame) {
    const std::uint64_t length = frame.payload.size();
    log::traceF("Sending websocket frame: opcode=%s, final=%s, payload.length=%d",
                static_cast<WebSocketFrameOpcode>(frame.opcode), frame.finalFragment, length);

    // The opcode goes out as it is: the writers of this module pass only 1, 2, 8 and 10.
    auto byte0 =
        static_cast<std::uint8_t>(frame.finalFragment ? frame.opcode | FIN_BIT : frame.opcode);
    // A final text frame gives 0x80 | 1 = 0x81; without the final flag the byte is the bare
    // opcode.
    writeDataOrThrow<std::uint8_t>(stream, byte0);
    // Picks the shortest form that holds the length: 125 is written as one byte, 126 as 126 then
    // 00 7E, and 65,536 as 127 then eight bytes. MASK_BIT is left clear in all three, which tells
    // the client that no key follows.
    if (length < LENGTH_16_BIT) {
        writeDataOrThrow<std::uint8_t>(stream, static_cast<std::uint8_t>(length));
    } else if (length <= std::numeric_limits<std::uint16_t>::max()) {
        writeDataOrThrow<std::uint8_t>(stream, LENGTH_16_BIT);
        writeDataOrThrow<std::uint16_t>(stream, static_cast<std::uint16_t>(length));
    } else {
        writeDataOrThrow<std::uint8_t>(stream, LENGTH_64_BIT);
        writeDataOrThrow<std::uint64_t>(stream, length);
    }

    streams::utils::CountResult result = stream.writeToStream(frame.payload);
    if (result.hasError()) {
        throw WebSocketException(std::move(result).error().message);
    }
    // The header has already promised the full length, so after a short write the peer would take
    // the following frame's bytes as the rest of this payload.
    if (result.count() != length) {
        throw WebSocketException(platform::format::format("Wrote %d bytes instead of expected %d.",
                                                          result.count(), length));
    }
}

void sendWebSocketTextFrame(OutputStream& stream, std::string_view text) {
    sendWebSocketFrame(stream, {true, WebSocketFrameOpcode::TEXT_FRAME, bytesOf(text)});
}

void sendWebSocketBinaryFrame(OutputStream& stream, std::span<const std::uint8_t> bytes) {
    sendWebSocketFrame(stream, {true, WebSocketFrameOpcode::BINARY_FRAME, bytes});
}

// The payload is gathered in memory first because its length has to go out ahead of it.
// NORMAL_CLOSURE, 1000, becomes the bytes 03 E8, and an empty message leaves just those two.
void sendWebSocketCloseFrame(OutputStream& stream, WebSocketCloseStatusCode code,
                             std::string_view message) {
    auto payload = streams::types::array::byteArrayOutputStream();
    auto data = streams::types::data::dataOutputStreamFor(&payload, Endianness::BigEndian);
    // Memory only: the write cannot fail.
    (void)data.writeToStream(static_cast<std::uint16_t>(code));
    if (!message.empty()) {
        // Two status bytes plus 123 of text make 125, exactly MAX_CONTROL_FRAME_PAYLOAD_LENGTH.
        // The limit counts bytes, not characters.
        if (message.size() > MAX_CLOSE_MESSAGE_LENGTH) {
            throw WebSocketException("Close message is too long! Maximum of 123 bytes allowed.");
        }
        (void)payload.writeToStream(bytesOf(message));
    }
    sendWebSocketFrame(stream,
                       {true, WebSocketFrameOpcode::CONNECTION_CLOSE, payload.toArrayRaw()});
}

// A ping obtained from receiveWebSocketFrame carries at most 125 bytes, so its echo stays within
// the control frame limit and uses the one-byte length.
void sendWebSocketPongFrame(OutputStream& stream, std::span<const std::uint8_t> pingPayload) {
    sendWebSocketFrame(stream, {true, WebSocketFrameOpcode::PONG, pingPayload});
}

} // namespace korvo_http_websockets::frame
