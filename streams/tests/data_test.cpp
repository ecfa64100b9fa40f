/*
 * Checks how typed values are turned into bytes and back in a chosen byte order. Two helpers make
 * one-shot round trips to and from byte lists, while the failure tests go through the run-time
 * interfaces, because the message names the stream type. A scalar that is moved only in part is an
 * error whose code is the number of elements moved, whereas a plain span transfer just returns its
 * short count. Errors from the stream beneath come back unchanged in both directions.
 */
#include "streams/types/data.hpp"

#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"
#include "streams/types/array.hpp"

#include <array>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using streams::interfaces::InputStream;
using streams::interfaces::inputStreamObjectFor;
using streams::interfaces::OutputStream;
using streams::interfaces::outputStreamObjectFor;
using streams::primitives::StreamError;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::ScriptedInputStream;
using streams::testing::ScriptedOutputStream;
using streams::testing::textOf;
using streams::types::array::ArrayOutputStream;
using streams::types::array::byteArrayOutputStream;
using streams::types::data::dataInputStreamFor;
using streams::types::data::dataOutputStreamFor;
using streams::types::data::Endianness;
using streams::types::data::ensureByteOrder;

using Bytes = std::vector<std::uint8_t>;
using MaskingKey = std::array<std::uint8_t, 4>;

// The type of `value` fixes the width, so callers spell it out: 126 as a `std::uint16_t` takes two
// bytes, not one.
Bytes writtenBy(Endianness order, auto value) {
    auto stream = byteArrayOutputStream();
    auto data = dataOutputStreamFor(&stream, order);
    streams::utils::OptionalError failure = data.writeToStream(value);
    EXPECT_TRUE(failure.notPresent());
    return stream.toArray();
}

// `T` appears only in the result and has to be named by the caller.
template <typename T>
streams::utils::ValueResult<T> readBy(Endianness order, Bytes bytes) {
    // Built from iterators so that zero bytes survive; a string made from a C string would stop at
    // the first one.
    ScriptedInputStream source({std::string(bytes.begin(), bytes.end())});
    return dataInputStreamFor(&source, order).template readFromStream<T>();
}

TEST(EnsureByteOrderTest, ReversesOnlyWhenTheOrdersDiffer) {
    std::array<std::uint8_t, 8> eight{1, 2, 3, 4, 5, 6, 7, 8};
    ensureByteOrder<std::uint64_t>(eight, Endianness::BigEndian, Endianness::LittleEndian);
    EXPECT_EQ(eight, (std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Reversing twice restores the bytes. Which order is named first makes no difference, only
    // whether the two differ.
    ensureByteOrder<std::uint64_t>(eight, Endianness::LittleEndian, Endianness::BigEndian);
    EXPECT_EQ(eight, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    ensureByteOrder<std::uint64_t>(eight, Endianness::BigEndian, Endianness::BigEndian);
    EXPECT_EQ(eight, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

    std::array<std::uint8_t, 2> two{0xAB, 0xCD};
    ensureByteOrder<std::uint16_t>(two, Endianness::LittleEndian, Endianness::BigEndian);
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xCD, 0xAB}));
    std::array<std::uint8_t, 1> one{0x7F};
    // The orders differ here, but a single byte reversed is itself.
    ensureByteOrder<std::uint8_t>(one, Endianness::LittleEndian, Endianness::BigEndian);
    EXPECT_EQ(one[0], 0x7F);
}

TEST(DataStreamTest, ScalarsTravelInTheStreamsByteOrder) {
    using enum Endianness;
    // 300 is 0x012C, so the high byte 0x01 leads in big-endian and follows in little-endian order.
    EXPECT_EQ(writtenBy(BigEndian, std::uint16_t{300}), (Bytes{0x01, 0x2C}));
    EXPECT_EQ(writtenBy(LittleEndian, std::uint16_t{300}), (Bytes{0x2C, 0x01}));
    EXPECT_EQ(writtenBy(BigEndian, std::uint16_t{126}), (Bytes{0x00, 0x7E}));
    EXPECT_EQ(writtenBy(LittleEndian, std::uint16_t{126}), (Bytes{0x7E, 0x00}));
    // 65536 is 0x10000, a single 1 in the third byte from the low end. That is index 5 of 8 in
    // big-endian and index 2 in little-endian order.
    EXPECT_EQ(writtenBy(BigEndian, std::uint64_t{65536}), (Bytes{0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(writtenBy(LittleEndian, std::uint64_t{65536}), (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(writtenBy(BigEndian, std::uint8_t{0x81}), (Bytes{0x81}));
    EXPECT_EQ(writtenBy(LittleEndian, std::uint8_t{0x81}), (Bytes{0x81}));

    // The same number in both orders: 0x01 * 256 + 0x2C = 300.
    auto big = readBy<std::uint64_t>(BigEndian, {0, 0, 0, 0, 0, 0, 0x01, 0x2C});
    auto little = readBy<std::uint64_t>(LittleEndian, {0x2C, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(big.hasError());
    ASSERT_FALSE(little.hasError());
    EXPECT_EQ(big.value(), 300u);
    EXPECT_EQ(little.value(), 300u);
    auto sixteen = readBy<std::uint16_t>(BigEndian, {0xFF, 0xFE});
    ASSERT_FALSE(sixteen.hasError());
    EXPECT_EQ(sixteen.value(), 0xFFFEu);
}

TEST(DataStreamTest, ArraysArriveInStreamOrderOneReadPerElement) {
    for (Endianness order : {Endianness::BigEndian, Endianness::LittleEndian}) {
        ScriptedInputStream source({std::string("\x11\x22\x33\x44")});
        auto data = dataInputStreamFor(&source, order);
        auto key = data.readFromStream<MaskingKey>();
        ASSERT_FALSE(key.hasError());
        // The byte order applies inside one element, never to the sequence of elements. One-byte
        // elements have nothing to reverse, so both orders give the same key, with the first byte
        // received at index 0.
        EXPECT_EQ(key.value(), (MaskingKey{0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ(source.requestedLengths, (std::vector<std::size_t>{1, 1, 1, 1}));
    }
}

TEST(DataStreamTest, ShortTransfersFailWithTheInstanceMessageAndTheCount) {
    // Through the interfaces, as the frame code uses them.
    ScriptedInputStream oneByte({std::string("\x01"), std::string("\x02")});
    auto oneByteInput = inputStreamObjectFor(&oneByte);
    // Passing the interface pointer makes the message name "InputStream!ubyte*" rather than the
    // scripted type. The pointer does not own the adapter, so `oneByteInput` has to stay alive
    // beside it.
    InputStream* input = oneByteInput.get();
    EXPECT_THAT(dataInputStreamFor(input, Endianness::BigEndian).readFromStream<std::uint16_t>(),
                HoldsError("Failed to read scalar value of type \"ushort\" from stream of type "
                           "\"InputStream!ubyte*\".",
                           1));

    ScriptedInputStream ended;
    auto endedInput = inputStreamObjectFor(&ended);
    auto endedData = dataInputStreamFor(endedInput.get(), Endianness::BigEndian);
    EXPECT_THAT(endedData.readFromStream<std::uint8_t>(),
                HoldsError("Failed to read scalar value of type \"ubyte\" from stream of type "
                           "\"InputStream!ubyte*\".",
                           0));
    // The same reader fails again in the same way; only the type name in the message follows the
    // value asked for.
    EXPECT_THAT(endedData.readFromStream<std::uint64_t>(),
                HoldsError("Failed to read scalar value of type \"ulong\" from stream of type "
                           "\"InputStream!ubyte*\".",
                           0));

    ScriptedInputStream twoBytes({std::string("\x11\x22")});
    auto twoBytesInput = inputStreamObjectFor(&twoBytes);
    // The key is read element by element, so the error describes the third one-byte read: type
    // "ubyte" and 0 elements moved. The two bytes that did arrive are not counted in the code.
    EXPECT_THAT(dataInputStreamFor(twoBytesInput.get(), Endianness::LittleEndian)
                    .readFromStream<MaskingKey>(),
                HoldsError("Failed to read scalar value of type \"ubyte\" from stream of type "
                           "\"InputStream!ubyte*\".",
                           0));

    struct WriteCase {
        // How many bytes the sink takes before it refuses more; the expected code is the same
        // number.
        std::size_t accepted;
        std::int32_t code;
        const char* message;
        // A plain function pointer, because each case writes a different type; the lambdas capture
        // nothing and so convert to it.
        streams::utils::OptionalError (*write)(OutputStream*);
    };
    const WriteCase writes[] = {
        {0, 0,
         "Failed to write scalar value of type \"ubyte\" to stream of type "
         "\"OutputStream!ubyte*\".",
         [](OutputStream* out) {
             return dataOutputStreamFor(out, Endianness::BigEndian).writeToStream(std::uint8_t{1});
         }},
        {1, 1,
         "Failed to write scalar value of type \"ushort\" to stream of type "
         "\"OutputStream!ubyte*\".",
         [](OutputStream* out) {
             return dataOutputStreamFor(out, Endianness::BigEndian).writeToStream(std::uint16_t{1});
         }},
        {5, 5,
         "Failed to write scalar value of type \"ulong\" to stream of type "
         "\"OutputStream!ubyte*\".",
         [](OutputStream* out) {
             // Eight bytes are offered and five accepted, so the failure carries 5.
             return dataOutputStreamFor(out, Endianness::BigEndian).writeToStream(std::uint64_t{1});
         }},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.message);
        ScriptedOutputStream sink(c.accepted);
        auto output = outputStreamObjectFor(&sink);
        // The sink and its adapter live for one round of the loop, so no accepted bytes carry over
        // between cases.
        streams::utils::OptionalError failure = c.write(output.get());
        ASSERT_TRUE(failure.present);
        EXPECT_EQ(failure.value, StreamError(c.message, c.code));
        // What was accepted stays written; nothing is retried.
        EXPECT_EQ(sink.written.size(), c.accepted);
    }

    // An array stream never refuses a write, so this message cannot arise; its text is fixed.
    EXPECT_EQ(
        (streams::types::data::detail::writeFailureMessage<std::uint16_t,
                                                           ArrayOutputStream<std::uint8_t>*>()),
        "Failed to write scalar value of type \"ushort\" to stream of type "
        "\"ArrayOutputStream!ubyte*\".");
}

TEST(DataStreamTest, UnderlyingErrorsAndPlainTransfersPassThroughUnchanged) {
    const StreamError reset("Socket error: Connection reset by peer", -1);
    ScriptedInputStream failing({reset});
    // Had the source ended instead, the stream's own "Failed to read" message with a count would
    // appear here.
    EXPECT_THAT(dataInputStreamFor(&failing, Endianness::BigEndian).readFromStream<std::uint16_t>(),
                HoldsError(reset.message, reset.code));
    // Two elements succeed before the third read fails. The result is the error alone, with no
    // partly filled key.
    ScriptedInputStream failingLater({std::string("\x01\x02"), reset});
    EXPECT_THAT(
        dataInputStreamFor(&failingLater, Endianness::BigEndian).readFromStream<MaskingKey>(),
        HoldsError(reset.message, reset.code));

    // A sink built from an error answers the write with it, in place of a count.
    ScriptedOutputStream refusing(reset);
    streams::utils::OptionalError failure =
        dataOutputStreamFor(&refusing, Endianness::BigEndian).writeToStream(std::uint16_t{7});
    ASSERT_TRUE(failure.present);
    EXPECT_EQ(failure.value, reset);

    // Plain byte transfers: one call, short counts kept, no reordering.
    ScriptedInputStream source({std::string("\x01\x02\x03")});
    // Little-endian is chosen on purpose: if the byte order touched plain spans, the bytes would
    // come out changed.
    auto input = dataInputStreamFor(&source, Endianness::LittleEndian);
    std::array<std::uint8_t, 8> buffer{};
    // 3 of 8 is a normal result here, while a scalar read that came up short would be an error.
    ASSERT_THAT(input.readFromStream(std::span(buffer)), HoldsCount(3));
    EXPECT_EQ(textOf(std::span(buffer).first(3)), "\x01\x02\x03");

    ScriptedOutputStream sink(2);
    auto output = dataOutputStreamFor(&sink, Endianness::LittleEndian);
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    // The third byte is neither retried nor reported as a failure; comparing the count with the 3
    // offered is up to the caller.
    EXPECT_THAT(output.writeToStream(std::span<const std::uint8_t>(bytes)), HoldsCount(2));
    EXPECT_EQ(sink.written, (Bytes{1, 2}));
}

} // namespace
