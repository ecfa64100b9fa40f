#pragma once

// WebSocket frames (RFC 6455, section 5) read from and written to the byte streams of an
// upgraded connection, in the server's role: frames read are unmasked when the client masked
// them, frames written are never masked.
//
//     WebSocketFrame frame = receiveWebSocketFrame(*inputStream);
//     if (frame.opcode == static_cast<std::uint8_t>(WebSocketFrameOpcode::PING)) {
//         sendWebSocketPongFrame(*outputStream, frame.payload);
//     }
//
// Every failure, of the stream or of the frame, is thrown as a `WebSocketException`. A call
// that throws part way leaves the stream inside a frame, so the connection cannot be used for
// frames any more. Nothing here takes a lock: the caller keeps frames written to one stream from
// interleaving.

#include "korvo_http_websockets/components.hpp"
#include "streams/interfaces.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo_http_websockets::frame {

using components::WebSocketException;

enum class WebSocketFrameOpcode : std::uint8_t {
    CONTINUATION = 0,
    TEXT_FRAME = 1,
    BINARY_FRAME = 2,
    CONNECTION_CLOSE = 8,
    PING = 9,
    PONG = 10,
};

/// The member's name ("TEXT_FRAME"); empty for a value that names no member.
std::string_view enumMemberName(WebSocketFrameOpcode opcode);

/// The status code of a closing frame.
enum class WebSocketCloseStatusCode : std::uint16_t {
    NORMAL_CLOSURE = 1000,
};

/// A control frame's payload may not exceed this (RFC 6455, section 5.5).
inline constexpr std::uint64_t MAX_CONTROL_FRAME_PAYLOAD_LENGTH = 125;
/// The largest payload a data frame may announce. Without a bound one frame header could make
/// the reader allocate any amount of memory before a single payload byte has arrived.
inline constexpr std::uint64_t MAX_DATA_FRAME_PAYLOAD_LENGTH = 16 * 1024 * 1024;
/// The largest message that fragments may add up to, for the same reason: a client must not
/// make its reader's memory grow without bound.
inline constexpr std::uint64_t MAX_MESSAGE_LENGTH = 16 * 1024 * 1024;
/// The longest text a closing frame carries after its two-byte status code.
inline constexpr std::size_t MAX_CLOSE_MESSAGE_LENGTH = 123;

/// One frame as read: it owns its payload, unmasked.
struct WebSocketFrame {
    bool finalFragment = false;
    /// One of the `WebSocketFrameOpcode` values.
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const WebSocketFrame&, const WebSocketFrame&) = default;
};

/// One frame to write. The payload is only borrowed for the call that writes it.
struct WebSocketFrameView {
    bool finalFragment = false;
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> payload;

    WebSocketFrameView(bool finalFragment, WebSocketFrameOpcode opcode,
                       std::span<const std::uint8_t> payload)
        : finalFragment(finalFragment)
        , opcode(static_cast<std::uint8_t>(opcode))
        , payload(payload) {}
    WebSocketFrameView(bool finalFragment, std::uint8_t opcode,
                       std::span<const std::uint8_t> payload)
        : finalFragment(finalFragment)
        , opcode(opcode)
        , payload(payload) {}
    WebSocketFrameView(const WebSocketFrame& frame)
        : finalFragment(frame.finalFragment)
        , opcode(frame.opcode)
        , payload(frame.payload) {}
};

/// Reads one whole frame: one read per header field (one per byte of the masking key) and one
/// for the whole payload, relying on `stream` to deliver each read in full unless the
/// connection ends or fails (as a buffered stream does).
///
/// Throws `WebSocketException` with the stream's message when a read fails or comes up short,
/// and for reserved bits, an unknown opcode, a control frame longer than 125 bytes or a data
/// frame longer than `MAX_DATA_FRAME_PAYLOAD_LENGTH`, or longer than what is left of
/// `MAX_MESSAGE_LENGTH` after `messageLengthSoFar` bytes of a fragmented message already read;
/// the last three before anything of the payload is allocated or read. Payloads are not looked
/// into: text is not checked for UTF-8, and a closing frame's status is not parsed.
WebSocketFrame receiveWebSocketFrame(streams::interfaces::InputStream& stream,
                                     std::uint64_t messageLengthSoFar = 0);

/// Writes one frame, header and payload, as one write of the stream, so that it leaves in one
/// send. Throws `WebSocketException` when the write fails, with the stream's message, or when
/// the stream takes fewer bytes than offered, with the message of the field that was cut short
/// (a header field's scalar write message, or "Wrote %d bytes instead of expected %d." with
/// the payload bytes taken and the payload length); what was written stays written, and nothing
/// is retried.
void sendWebSocketFrame(streams::interfaces::OutputStream& stream, const WebSocketFrameView& frame);

/// One final `TEXT_FRAME` carrying the text's bytes as they are.
void sendWebSocketTextFrame(streams::interfaces::OutputStream& stream, std::string_view text);
/// One final `BINARY_FRAME`.
void sendWebSocketBinaryFrame(streams::interfaces::OutputStream& stream,
                              std::span<const std::uint8_t> bytes);
/// One final `CONNECTION_CLOSE` whose payload is `code` in network order followed by
/// `message`. A message longer than 123 bytes throws before anything is written.
void sendWebSocketCloseFrame(streams::interfaces::OutputStream& stream,
                             WebSocketCloseStatusCode code, std::string_view message);
/// One final `PONG` carrying the ping's payload.
void sendWebSocketPongFrame(streams::interfaces::OutputStream& stream,
                            std::span<const std::uint8_t> pingPayload);

// The steps of reading and writing a frame.

/// Reads byte 0: (`finalFragment`, opcode). Throws for reserved bits, tested before the opcode,
/// and for an unknown opcode.
std::pair<bool, std::uint8_t> parseFinAndOpcode(streams::interfaces::InputStream& stream);

/// True exactly for the values of `WebSocketFrameOpcode`.
constexpr bool validateOpcode(std::uint8_t opcode) {
    return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

/// The payload length announced by the 7-bit `initialLength`: the value itself below 126, else
/// the 16-bit (126) or 64-bit (127) length that follows, taken as it is.
std::uint64_t readPayloadLength(streams::interfaces::InputStream& stream,
                                std::uint8_t initialLength);

/// A new zero-filled array of `payloadLength` bytes filled by one read. Throws with the
/// stream's message, or when fewer bytes arrive. The caller bounds the length first.
std::vector<std::uint8_t> readPayload(streams::interfaces::InputStream& stream,
                                      std::uint64_t payloadLength);

/// XORs byte i of `buffer` with `mask[i % 4]`, in place.
void unmaskData(std::span<std::uint8_t> buffer, std::array<std::uint8_t, 4> mask);

/// One big-endian value through a fresh data stream, one read of `stream` (four for the
/// masking key). Throws `WebSocketException` with the stream's message when it fails or comes
/// up short. Built for `std::uint8_t`, `std::uint16_t`, `std::uint64_t` and
/// `std::array<std::uint8_t, 4>`.
template <typename T>
T readDataOrThrow(streams::interfaces::InputStream& stream);

extern template std::uint8_t readDataOrThrow<std::uint8_t>(streams::interfaces::InputStream&);
extern template std::uint16_t readDataOrThrow<std::uint16_t>(streams::interfaces::InputStream&);
extern template std::uint64_t readDataOrThrow<std::uint64_t>(streams::interfaces::InputStream&);
extern template std::array<std::uint8_t, 4>
readDataOrThrow<std::array<std::uint8_t, 4>>(streams::interfaces::InputStream&);

} // namespace korvo_http_websockets::frame
