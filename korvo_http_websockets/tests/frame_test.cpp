// Included first: the header must compile on its own.
#include "korvo_http_websockets/frame.hpp"

#include "korvo_http_websockets/tests/test_support.hpp"
#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"
#include "streams/types/array.hpp"
#include "streams/types/buffered.hpp"

#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace korvo_http_websockets::frame {
namespace {

using streams::primitives::StreamError;
using streams::testing::ScriptedInputStream;
using streams::testing::ScriptedOutputStream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Bytes = std::vector<std::uint8_t>;

// Builds the string from a byte range, so zero bytes are kept; a string literal converted through
// a `const char*` would end at the first of them.
std::string raw(std::initializer_list<std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string writeFailed(std::string_view type) {
    return "Failed to write scalar value of type \"" + std::string(type) +
           "\" to stream of type \"OutputStream!ubyte*\".";
}

// What a one-byte read reports when the stream has ended. Byte 0, byte 1 and the masking key are
// each read as single bytes, so the end of the stream at any of them gives this same text.
const std::string READ_UBYTE_FAILED =
    "Failed to read scalar value of type \"ubyte\" from stream of type \"InputStream!ubyte*\".";

// The wrapper lasts for one call, while the script keeps its position and its record of reads, so
// a caller can inspect afterwards what was asked for and what is left.
WebSocketFrame receiveFrom(ScriptedInputStream& scripted) {
    auto stream = streams::interfaces::inputStreamObjectFor(&scripted);
    return receiveWebSocketFrame(*stream);
}

// Keeps every byte and the length of every write, zero-length writes included.
class RecordingOutputStream {
public:
    // Notes the length before passing the bytes on. That makes a write of no bytes visible, which
    // the collected bytes alone could not show.
    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        writeLengths.push_back(buffer.size());
        return array.writeToStream(buffer);
    }

    Bytes written() const { return array.toArray(); }

    streams::types::array::ArrayOutputStream<std::uint8_t> array =
        streams::types::array::byteArrayOutputStream();
    std::vector<std::size_t> writeLengths;
};

// Gives `send` a stream over a fresh recording and returns that recording. An exception from
// `send` passes through and the recording is lost with it, so tests that check the bytes of a
// failed send set up their own stream.
template <typename Send>
RecordingOutputStream sendTo(Send&& send) {
    RecordingOutputStream recording;
    auto stream = streams::interfaces::outputStreamObjectFor(&recording);
    send(*stream);
    return recording;
}

// Besides the decoded frame, a case fixes the sizes of the reads, and so the order in which the
// header, the extended length, the masking key and the payload are fetched.
struct ReadCase {
    const char* name;
    std::string wire;
    WebSocketFrame expected;
    // Lengths of the reads asked of the stream, zero-length ones left out.
    std::vector<std::size_t> reads;
};

TEST(ReceiveWebSocketFrame, ReadsWellFormedFrames) {
    // In the masked case 0x85 is the mask bit 0x80 plus length 5; four single-byte reads fetch the
    // key, and the first payload byte decodes as 0x7f ^ 0x37 = 0x48, 'H'. A length byte of 0x7E
    // leads to one 2-byte read and 0x7F to one 8-byte read. Longer forms than needed are accepted,
    // as with the ping of 5 bytes in the 16-bit form.
    const ReadCase cases[] = {
        {"unmasked text", raw({0x81, 0x05}) + "Hello", {true, 1, bytesOf("Hello")}, {1, 1, 5}},
        // The masked example of RFC 6455, section 5.7.
        {"masked text",
         raw({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         {true, 1, bytesOf("Hello")},
         {1, 1, 1, 1, 1, 1, 5}},
        {"empty ping", raw({0x89, 0x00}), {true, 9, {}}, {1, 1}},
        {"control frame length in the 16-bit form",
         raw({0x89, 0x7E, 0x00, 0x05}) + "abcde",
         {true, 9, bytesOf("abcde")},
         {1, 1, 2, 5}},
        {"small length in the 64-bit form",
         raw({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0x03}) + "xyz",
         {true, 2, bytesOf("xyz")},
         {1, 1, 8, 3}},
        {"close with FIN clear", raw({0x08, 0x00}), {false, 8, {}}, {1, 1}},
        {"first fragment", raw({0x01, 0x03}) + "Hel", {false, 1, bytesOf("Hel")}, {1, 1, 3}},
        {"continuation", raw({0x80, 0x02}) + "lo", {true, 0, bytesOf("lo")}, {1, 1, 2}},
        {"pong", raw({0x8A, 0x01}) + "p", {true, 10, bytesOf("p")}, {1, 1, 1}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing "next" stands for the start of a following frame. A receiver that read
        // ahead would swallow part of it, and the next call would begin in the wrong place.
        ScriptedInputStream scripted({c.wire + "next"});
        EXPECT_EQ(receiveFrom(scripted), c.expected);
        EXPECT_EQ(scripted.requestedLengths, c.reads);
        EXPECT_EQ(scripted.unread(), "next"); // not a byte past the frame
    }
}

TEST(ReceiveWebSocketFrame, UnmasksWithTheKeyByteAtEachIndexModuloFour) {
    // Four different key bytes, so that using the wrong one for any position changes the result.
    const std::uint8_t key[] = {0x01, 0x02, 0x04, 0x80};
    Bytes plain(300);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>(i * 7);
    }
    // 0xFE is the mask bit plus 126, which announces a 16-bit length: 0x012C is 300. The key
    // follows the length and comes before the payload.
    std::string wire = raw({0x82, 0xFE, 0x01, 0x2C, key[0], key[1], key[2], key[3]});
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Masking is an exclusive or, so applying it here is undone by the receiver applying it
        // again. For i = 5 the plain byte is 35 (0x23), the key byte is key[1] = 0x02, and 0x21
        // goes on the wire.
        wire += static_cast<char>(plain[i] ^ key[i % 4]);
    }
    ScriptedInputStream scripted({wire});
    EXPECT_EQ(receiveFrom(scripted), (WebSocketFrame{true, 2, plain}));
}

// The server reads through a buffered stream, which completes each read whatever pieces the
// socket delivers.
TEST(ReceiveWebSocketFrame, ReadsTheSameFrameThroughABufferedStreamWhateverThePieces) {
    std::string wire = raw({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    // Runs from one byte at a time up to all 11 bytes at once, so the pieces break at every
    // boundary within the frame, including inside the masking key and the payload.
    for (std::size_t pieceSize = 1; pieceSize <= wire.size(); ++pieceSize) {
        SCOPED_TRACE(pieceSize);
        auto scripted = ScriptedInputStream::inPieces(wire, pieceSize);
        // The buffered stream holds only a pointer to the script, and the wrapper one to the
        // buffered stream, so each has to outlive the one built on it. All three are made anew for
        // each piece size.
        auto buffered =
            streams::types::buffered::BufferedInputStream<ScriptedInputStream*, 4>(&scripted);
        auto stream = streams::interfaces::inputStreamObjectFor(&buffered);
        EXPECT_EQ(receiveWebSocketFrame(*stream), (WebSocketFrame{true, 1, bytesOf("Hello")}));
    }
}

struct FailureCase {
    const char* name;
    // The script is a list of chunks and errors, which allows a stream to fail after it has
    // delivered part of a frame. A script that has run out behaves as an ended stream.
    std::vector<ScriptedInputStream::Step> steps;
    std::string message;
};

TEST(ReceiveWebSocketFrame, FailsWithTheMessageOfEachFault) {
    // One more than the limit: 16777216 is 2 to the 24th, 0x01000000, and the case below sends
    // 0x01000001 as its 64-bit length.
    const std::string tooLong =
        "Frame payload of 16777217 bytes exceeds the limit of 16777216 bytes.";
    // The scripts stop right after the byte at fault, which also fixes the order of the checks.
    // 0x73 has both reserved bits and opcode 3, and the reserved bits are reported; no second byte
    // is there, so byte 0 is judged before byte 1 is read. A ping or close of 126 bytes is refused
    // on its length alone. The length with its top bit set is treated as unsigned, 2 to the 63rd,
    // not as a negative number that would slip under the limit.
    const FailureCase cases[] = {
        {"stream ended between frames", {}, READ_UBYTE_FAILED},
        {"stream failed at byte 0", {StreamError("Socket closed.", -1)}, "Socket closed."},
        {"all reserved bits with opcode 3", {raw({0x73})}, "Reserved header bits are set."},
        {"one reserved bit", {raw({0x91, 0x00})}, "Reserved header bits are set."},
        {"opcode 3", {raw({0x83})}, "Invalid opcode: 3"},
        {"opcode 11", {raw({0x8B})}, "Invalid opcode: 11"},
        {"no byte 1", {raw({0x81})}, READ_UBYTE_FAILED},
        {"short 16-bit length",
         {raw({0x81, 0x7E, 0x00})},
         "Failed to read scalar value of type \"ushort\" from stream of type "
         "\"InputStream!ubyte*\"."},
        {"short 64-bit length",
         {raw({0x81, 0x7F, 0x00, 0x00, 0x00})},
         "Failed to read scalar value of type \"ulong\" from stream of type "
         "\"InputStream!ubyte*\"."},
        {"ping of 126 bytes",
         {raw({0x89, 0x7E, 0x00, 0x7E})},
         "Control frame payload is too large."},
        {"close of 126 bytes",
         {raw({0x88, 0x7E, 0x00, 0x7E})},
         "Control frame payload is too large."},
        {"short masking key", {raw({0x81, 0x85, 0x01, 0x02})}, READ_UBYTE_FAILED},
        {"stream ended inside the payload",
         {raw({0x81, 0x0A}) + "abcd"},
         "Read 4 bytes instead of expected 10 for message payload."},
        {"stream failed inside the payload",
         {raw({0x81, 0x0A}), StreamError("Connection reset by peer", -1)},
         "Connection reset by peer"},
        {"data frame just past the limit",
         {raw({0x82, 0x7F, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01})},
         tooLong},
        {"64-bit length with its top bit set",
         {raw({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})},
         "Frame payload of 9223372036854775808 bytes exceeds the limit of 16777216 bytes."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedInputStream scripted(c.steps);
        // Compares the whole text, so a fault reported under another fault's message does not pass
        // just because the exception type is the same.
        EXPECT_THAT([&] { receiveFrom(scripted); },
                    ThrowsMessage<WebSocketException>(StrEq(c.message)));
    }
}

TEST(ReceiveWebSocketFrame, RefusesAnOversizedLengthBeforeReadingFurther) {
    // At the limit the length is accepted and the payload read is attempted.
    ScriptedInputStream atLimit({raw({0x82, 0x7F, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00})});
    // The script ends after the header, so this must fail as well, but in the payload read: "Read
    // 0 bytes" shows that 16777216 got past the length check.
    EXPECT_THAT([&] { receiveFrom(atLimit); },
                ThrowsMessage<WebSocketException>(
                    StrEq("Read 0 bytes instead of expected 16777216 for message payload.")));

    // Past it, neither the masking key nor the payload is touched.
    ScriptedInputStream pastLimit({raw({0x82, 0xFF, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01}) + "KEYS"});
    EXPECT_THROW(receiveFrom(pastLimit), WebSocketException);
    // 0xFF sets the mask bit, so the next thing to read would be four key bytes. "KEYS" is exactly
    // four long and still there, which shows that the refusal came straight after the length,
    // before a buffer of that size was needed.
    EXPECT_EQ(pastLimit.unread(), "KEYS");
}

TEST(ReceiveWebSocketFrame, RefusesAFragmentThatWouldGrowTheMessagePastItsLimit) {
    // A continuation of 10 bytes after MAX_MESSAGE_LENGTH - 9 bytes of the message: refused on
    // its header, with its masking key and payload left unread.
    ScriptedInputStream pastLimit({raw({0x80, 0x8A}) + "KEYS0123456789"});
    // The second argument of the call below is the number of bytes the message already has. With
    // 10 more, MAX_MESSAGE_LENGTH - 9 + 10 is one over the limit, although a frame of 10 bytes is
    // harmless by itself.
    auto stream = streams::interfaces::inputStreamObjectFor(&pastLimit);
    EXPECT_THAT([&] { receiveWebSocketFrame(*stream, MAX_MESSAGE_LENGTH - 9); },
                ThrowsMessage<WebSocketException>(
                    StrEq("Fragmented message is longer than the limit of 16777216 bytes.")));
    EXPECT_EQ(pastLimit.unread(), "KEYS0123456789");

    // Exactly filling the message is allowed; control frames are not counted.
    ScriptedInputStream atLimit({raw({0x80, 0x0A}) + "0123456789" + raw({0x89, 0x01}) + "p"});
    auto atLimitStream = streams::interfaces::inputStreamObjectFor(&atLimit);
    // MAX_MESSAGE_LENGTH - 10 + 10 lands exactly on the limit and is accepted. The ping that
    // follows on the same stream comes with the message already full: if its single byte were
    // counted, it would be refused, and a client could not be answered between fragments.
    EXPECT_EQ(receiveWebSocketFrame(*atLimitStream, MAX_MESSAGE_LENGTH - 10).payload.size(), 10u);
    EXPECT_EQ(receiveWebSocketFrame(*atLimitStream, MAX_MESSAGE_LENGTH).payload.size(), 1u);
}

struct WriteCase {
    const char* name;
    std::size_t payloadLength;
    Bytes header;
};

// A frame written in several pieces leaves the later ones waiting on the socket for the
// acknowledgement of the first, which the client delays: the whole frame is one write.
TEST(SendWebSocketFrame, ChoosesTheLengthFormAndWritesTheWholeFrameAtOnce) {
    const WriteCase cases[] = {
        {"empty", 0, {0x82, 0x00}},
        {"5 bytes", 5, {0x82, 0x05}},
        {"125 bytes", 125, {0x82, 0x7D}},
        {"126 bytes", 126, {0x82, 0x7E, 0x00, 0x7E}},
        {"65535 bytes", 65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {"65536 bytes", 65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"70000 bytes", 70000, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload(c.payloadLength, 0x5A);
        auto recording = sendTo([&](auto& stream) { sendWebSocketBinaryFrame(stream, payload); });
        Bytes expected = c.header;
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(recording.written(), expected);
        EXPECT_THAT(recording.writeLengths, ElementsAre(expected.size()));
    }
}

TEST(SendWebSocketFrame, WritersProduceTheirFrames) {
    // The longest message a closing frame can carry: with the two bytes of the status code it
    // fills the 125 bytes allowed to a control frame.
    const std::string message123(123, 'm');
    struct Case {
        const char* name;
        std::function<void(streams::interfaces::OutputStream&)> send;
        Bytes expected;
    } cases[] = {
        {"text", [](auto& s) { sendWebSocketTextFrame(s, "Hello"); },
         Bytes{0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}},
        {"empty text", [](auto& s) { sendWebSocketTextFrame(s, ""); }, Bytes{0x81, 0x00}},
        {"pong of an empty ping", [](auto& s) { sendWebSocketPongFrame(s, {}); },
         Bytes{0x8A, 0x00}},
        {"pong", [](auto& s) { sendWebSocketPongFrame(s, bytesOf("abc")); },
         Bytes{0x8A, 0x03, 'a', 'b', 'c'}},
        {"normal closure",
         [](auto& s) { sendWebSocketCloseFrame(s, WebSocketCloseStatusCode::NORMAL_CLOSURE, ""); },
         Bytes{0x88, 0x02, 0x03, 0xE8}},
        {"closure with a message",
         [](auto& s) {
             sendWebSocketCloseFrame(s, WebSocketCloseStatusCode::NORMAL_CLOSURE, "bye");
         },
         Bytes{0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}},
        {"first fragment",
         [](auto& s) {
             // A frame passed in whole keeps its own FIN flag: cleared, it gives 0x01, the text
             // opcode without the 0x80 that the other writers set.
             sendWebSocketFrame(s, {false, WebSocketFrameOpcode::TEXT_FRAME, bytesOf("Hel")});
         },
         Bytes{0x01, 0x03, 'H', 'e', 'l'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendTo(c.send).written(), c.expected);
    }

    Bytes longest =
        sendTo([&](auto& s) {
            sendWebSocketCloseFrame(s, WebSocketCloseStatusCode::NORMAL_CLOSURE, message123);
        }).written();
    // 2 header bytes plus 125 of payload. The length byte is exactly 125, so the short form was
    // used and the mask bit is clear, as it must be for frames sent by a server.
    ASSERT_EQ(longest.size(), 127u);
    EXPECT_EQ(longest[1], 125);
}

// Checking the length before the first write matters because a frame that stops half way ends the
// connection, while one refused up front leaves it usable.
TEST(SendWebSocketFrame, RefusesACloseMessageOver123BytesBeforeWriting) {
    RecordingOutputStream recording;
    auto stream = streams::interfaces::outputStreamObjectFor(&recording);
    EXPECT_THAT(
        [&] {
            sendWebSocketCloseFrame(*stream, WebSocketCloseStatusCode::NORMAL_CLOSURE,
                                    std::string(124, 'm'));
        },
        ThrowsMessage<WebSocketException>(
            StrEq("Close message is too long! Maximum of 123 bytes allowed.")));
    // The recorder would list even a write of zero bytes, so an empty list means that the stream
    // was not touched.
    EXPECT_TRUE(recording.writeLengths.empty());
}

TEST(SendWebSocketFrame, FailsWithTheMessageOfEachFault) {
    struct Case {
        const char* name;
        ScriptedOutputStream stream;
        std::size_t payloadLength;
        std::string message;
        Bytes written;
    } cases[] = {
        {"failing stream",
         ScriptedOutputStream(StreamError("Broken pipe", -1)),
         5,
         "Broken pipe",
         {}},
        // A frame cut short fails with the message of the field it was cut in.
        {"nothing taken", ScriptedOutputStream(0), 5, writeFailed("ubyte"), {}},
        {"byte 1 not taken", ScriptedOutputStream(1), 5, writeFailed("ubyte"), {0x82}},
        {"16-bit length taken in part",
         ScriptedOutputStream(3),
         200,
         writeFailed("ushort"),
         {0x82, 0x7E, 0x00}},
        {"64-bit length taken in part",
         ScriptedOutputStream(9),
         70000,
         writeFailed("ulong"),
         {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11}},
        {"header taken whole, payload in part",
         ScriptedOutputStream(5),
         5,
         "Wrote 3 bytes instead of expected 5.",
         {0x82, 0x05, 'x', 'x', 'x'}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = streams::interfaces::outputStreamObjectFor(&c.stream);
        Bytes payload(c.payloadLength, 'x');
        EXPECT_THAT([&] { sendWebSocketBinaryFrame(*stream, payload); },
                    ThrowsMessage<WebSocketException>(StrEq(c.message)));
        EXPECT_EQ(c.stream.written, c.written); // what went out before the fault stays sent
    }
}

TEST(WebSocketFrames, ReadBackWhatWasWrittenInEveryLengthForm) {
    // Covers the last and first length of each form, so that writer and reader are shown to agree
    // on where one form gives way to the next.
    for (std::size_t length : {0, 1, 125, 126, 127, 65535, 65536, 70000}) {
        SCOPED_TRACE(length);
        Bytes payload(length);
        for (std::size_t i = 0; i < length; ++i) {
            // The values repeat every 256 bytes, so a lost, doubled or shifted byte changes the
            // payload; a constant fill would hide a shift.
            payload[i] = static_cast<std::uint8_t>(i);
        }
        Bytes wire = sendTo([&](auto& s) { sendWebSocketBinaryFrame(s, payload); }).written();
        ScriptedInputStream scripted({std::string(wire.begin(), wire.end())});
        EXPECT_EQ(receiveFrom(scripted), (WebSocketFrame{true, 2, payload}));
    }
}

TEST(WebSocketFrames, TraceWhatTheyReadAndWrite) {
    using korvo_http_websockets::testing::logLines;
    // The expected lines are logged at TRACE, so that level has to be let through before the
    // frames are sent and received.
    korvo_http_websockets::testing::logWebSocketLinesFrom(logvane::Level::TRACE);
    korvo_http_websockets::testing::ConsoleCapture console;
    sendTo([](auto& s) { sendWebSocketTextFrame(s, "Hello"); });
    // Sending does not check the opcode: 3 has no member name, goes out all the same, and is
    // traced in the cast form. Only the receiving side refuses it.
    sendTo([](auto& s) { sendWebSocketFrame(s, {false, std::uint8_t{3}, {}}); });
    ScriptedInputStream scripted(
        {raw({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})});
    // One received frame gives two trace lines, one for the mask bit and the first length and one
    // for the complete header.
    receiveFrom(scripted);
    auto lines = console.finish();

    const std::string expected[] = {
        "Sending websocket frame: opcode=TEXT_FRAME, final=true, payload.length=5",
        "Sending websocket frame: opcode=cast(WebSocketFrameOpcode)3, final=false, "
        "payload.length=0",
        "Websocket data frame Mask bit = true, Initial payload length = 5",
        "Receiving websocket frame: (FIN=true,OP=1,MASK=true,LENGTH=5)",
    };
    for (const std::string& line : expected) {
        // Exactly one match is required, so a line logged twice fails just as a missing one does.
        EXPECT_THAT(logLines(lines, "TRACE", line), ::testing::SizeIs(1)) << line;
    }
}

TEST(WebSocketFrameOpcode, NamesItsMembersAndValidatesExactlyThem) {
    const std::pair<std::uint8_t, std::string_view> members[] = {
        {0, "CONTINUATION"},     {1, "TEXT_FRAME"}, {2, "BINARY_FRAME"},
        {8, "CONNECTION_CLOSE"}, {9, "PING"},       {10, "PONG"},
    };
    // The counter is wider than a byte because a `std::uint8_t` could not reach 256 and the loop
    // would not end. Trying all 256 values shows that nothing beyond the six members is accepted.
    for (unsigned value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        std::string_view name;
        for (const auto& [memberValue, memberName] : members) {
            if (memberValue == value) {
                name = memberName;
            }
        }
        auto opcode = static_cast<std::uint8_t>(value);
        // For a value outside the enumeration `name` is still empty, which is also what
        // `enumMemberName` must return. The next check uses the same emptiness to decide whether
        // the opcode should be valid.
        EXPECT_EQ(enumMemberName(static_cast<WebSocketFrameOpcode>(opcode)), name);
        EXPECT_EQ(validateOpcode(opcode), !name.empty());
    }
}

} // namespace
} // namespace korvo_http_websockets::frame
