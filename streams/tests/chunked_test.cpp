/*
 * Feeds coded bodies to the chunk decoder and checks the decoded bytes, the errors and what is
 * left in the source. The leftover matters because the decoder works directly on a source that
 * others may read after it, so it must not take a byte too many. Further tests cover errors from
 * the source, the exact sequence of read lengths, and a copied decoder that shares its source with
 * the original.
 */
#include "streams/types/chunked.hpp"

#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"

#include <array>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using streams::interfaces::inputStreamObjectFor;
using streams::primitives::StreamError;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::ScriptedInputStream;
using streams::testing::textOf;
using streams::types::chunked::chunkedEncodingInputStreamFor;

const char* const INVALID_SIZE = "Invalid or missing chunk header size.";
// Its code is the number of data bytes that did arrive, so "hel" out of 5 gives 3. The trailing
// error likewise carries 0 to 2, while a bad size line gives -1.
const char* const SHORT_DATA = "Could not read all bytes.";
const char* const BAD_TRAILING = "Invalid chunk trailing.";

// One read's outcome: the decoded bytes, or an error.
struct Outcome {
    std::string data;
    // When set, only the message and code are compared and `data` plays no part.
    std::optional<StreamError> error;
};

Outcome data(std::string bytes) {
    return {std::move(bytes), std::nullopt};
}
Outcome failure(const char* message, std::int32_t code) {
    return {"", StreamError(message, code)};
}

TEST(ChunkedEncodingInputStreamTest, DecodesAndRejectsCodedBodies) {
    struct Case {
        const char* name;
        // A size line may take at most 32 bytes including its "\r\n". Thirty zeros with the line
        // end fit exactly; with 31 zeros the '\r' is already byte 32, so the decoder gives up and
        // leaves "\n". A lone line feed does not end the line: "5\nhello\r\n" is consumed whole as
        // one size line and refused.
        std::string coded;
        std::size_t bufferSize;
        // The results of successive reads on one decoder, each offered the whole buffer.
        std::vector<Outcome> reads;
        // What the source must still hold after the last read.
        std::string unread;
    };
    // 26 letters, so the size line is 1a or 1A in hexadecimal.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    // The decoder stops right behind the size line "0\r\n", so a body ending in "0\r\n\r\n" leaves
    // the last "\r\n" to its caller. One read runs on over chunk borders while there is room:
    // "abc" and "defg" arrive together as 7 bytes. The two bytes after a chunk are checked in the
    // same read that takes its last data byte, even if the buffer is then full. That is why
    // "hello" with a bad trailing yields the error alone and not a count of 5.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 8192, {data("hello"), data("")}, "\r\n"},
        {"one chunk, small buffer",
         "5\r\nhello\r\n0\r\n\r\n",
         3,
         {data("hel"), data("lo"), data("")},
         "\r\n"},
        {"buffer ends with the chunk",
         "5\r\nhello\r\n0\r\n\r\n",
         5,
         {data("hello"), data("")},
         "\r\n"},
        {"several chunks",
         "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         8192,
         {data("abcdefg"), data("")},
         "\r\n"},
        {"lower-case size", "1a\r\n" + alphabet + "\r\n0\r\n", 8192, {data(alphabet)}, ""},
        {"upper-case size", "1A\r\n" + alphabet + "\r\n0\r\n", 8192, {data(alphabet)}, ""},
        {"thirty zeros end the data", std::string(30, '0') + "\r\nrest", 8192, {data("")}, "rest"},
        {"empty size line ends the data", "\r\nrest", 8192, {data(""), data("")}, "rest"},
        {"nine digits wrap to zero", "100000000\r\nrest", 8192, {data("")}, "rest"},
        {"chunk extension",
         "5;name=value\r\nhello\r\n0\r\n\r\n",
         8192,
         {failure(INVALID_SIZE, -1)},
         "hello\r\n0\r\n\r\n"},
        {"blank in size line", "5 \r\nhello\r\n", 8192, {failure(INVALID_SIZE, -1)}, "hello\r\n"},
        {"31 digits: refused after 32 bytes",
         std::string(31, '0') + "\r\n",
         8192,
         {failure(INVALID_SIZE, -1)},
         "\n"},
        {"bare line feed", "5\nhello\r\n", 8192, {failure(INVALID_SIZE, -1)}, ""},
        {"end inside size line", "1", 8192, {failure(INVALID_SIZE, -1)}, ""},
        {"end before any size line", "", 8192, {failure(INVALID_SIZE, -1)}, ""},
        {"end after a chunk without the zero chunk",
         "5\r\nhello\r\n",
         8192,
         {failure(INVALID_SIZE, -1)},
         ""},
        {"wrong trailing bytes", "5\r\nhelloXY0\r\n", 8192, {failure(BAD_TRAILING, 2)}, "0\r\n"},
        {"trailing without line feed", "5\r\nhello\rX", 8192, {failure(BAD_TRAILING, 2)}, ""},
        {"trailing without carriage return", "5\r\nhelloX\n", 8192, {failure(BAD_TRAILING, 2)}, ""},
        {"end after the data", "5\r\nhello", 8192, {failure(BAD_TRAILING, 0)}, ""},
        {"end inside the trailing", "5\r\nhello\r", 8192, {failure(BAD_TRAILING, 1)}, ""},
        {"trailing checked when the buffer is full",
         "5\r\nhelloXY",
         5,
         {failure(BAD_TRAILING, 2)},
         ""},
        {"end inside the data", "5\r\nhel", 8192, {failure(SHORT_DATA, 3)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedInputStream source({c.coded});
        auto chunked = chunkedEncodingInputStreamFor(&source);
        std::vector<std::uint8_t> buffer(c.bufferSize);
        for (const Outcome& expected : c.reads) {
            streams::utils::CountResult result = chunked.readFromStream(buffer);
            if (expected.error) {
                EXPECT_THAT(result, HoldsError(expected.error->message, expected.error->code));
                // The checks below need a count, which a failed read does not have.
                continue;
            }
            // Must stop the test on a mismatch, because the count is used next to cut the buffer.
            ASSERT_THAT(result, HoldsCount(expected.data.size()));
            EXPECT_EQ(textOf(std::span(buffer).first(result.count())), expected.data);
        }
        EXPECT_EQ(source.unread(), c.unread);
    }
}

TEST(ChunkedEncodingInputStreamTest, WrappedErrorsPassThroughUnchanged) {
    const StreamError reset("Socket error: Connection reset by peer", -1);
    struct Case {
        const char* name;
        std::vector<ScriptedInputStream::Step> steps;
    };
    // Each script breaks off inside a different part of a chunk. Had the source merely ended
    // there, the decoder would report its own message, such as the one for short data; a real
    // error from the source must not be replaced by it.
    const Case cases[] = {
        {"in the size line", {std::string("1"), reset}},
        {"in the data", {std::string("5\r\n"), reset}},
        {"in the trailing", {std::string("2\r\nhe"), reset}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedInputStream source(c.steps);
        auto chunked = chunkedEncodingInputStreamFor(&source);
        std::array<std::uint8_t, 64> buffer{};
        EXPECT_THAT(chunked.readFromStream(buffer), HoldsError(reset.message, reset.code));
    }
}

TEST(ChunkedEncodingInputStreamTest, ReadsSizeLinesByteByByteAndDataInOnePiece) {
    ScriptedInputStream source({std::string("a\r\n0123456789\r\n0\r\n\r\n")});
    auto chunked = chunkedEncodingInputStreamFor(&source);
    std::array<std::uint8_t, 64> buffer{};

    // An empty buffer returns before the first size line is touched.
    EXPECT_THAT(chunked.readFromStream(std::span(buffer).first(0)), HoldsCount(0));
    EXPECT_TRUE(source.requestedLengths.empty());

    ASSERT_THAT(chunked.readFromStream(buffer), HoldsCount(10));
    // Three single bytes for "a\r\n", then the 10 data bytes at once, 2 for the trailing "\r\n"
    // and three single bytes for "0\r\n". The length of a size line is not known beforehand, so
    // asking for more could swallow data. The data request is limited to the chunk's 10 although
    // the buffer has room for 64.
    EXPECT_EQ(source.requestedLengths, (std::vector<std::size_t>{1, 1, 1, 10, 2, 1, 1, 1}));

    // Ended: nothing more is read.
    EXPECT_THAT(chunked.readFromStream(buffer), HoldsCount(0));
    EXPECT_EQ(source.requestedLengths.size(), 8u);
}

// The body reader wraps a copy in an adapter: only the copy advances.
TEST(ChunkedEncodingInputStreamTest, AdapterCopyDecodesOnItsOwn) {
    ScriptedInputStream source({std::string("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n")});
    auto chunked = chunkedEncodingInputStreamFor(&source);
    // The adapter gets its own copy of the decoding state, but both decoders still point to the
    // same `source`.
    auto adapter = inputStreamObjectFor(chunked);
    std::array<std::uint8_t, 4> buffer{};
    // Two of the chunk's three bytes, so the copy stops in the middle of it and "c" comes next in
    // the source.
    ASSERT_THAT(adapter->readFromStream(std::span(buffer).first(2)), HoldsCount(2));
    EXPECT_EQ(textOf(std::span(buffer).first(2)), "ab");
    // The original never saw the size line that the copy consumed: it takes the rest of the
    // chunk, "c", as a size line (12) and reads on from there.
    ASSERT_THAT(chunked.readFromStream(buffer), HoldsCount(4));
    // What the original takes for data begins with the real second size line, so four bytes give
    // "3\r\n" and the 'd' of "def".
    EXPECT_EQ(textOf(buffer), "3\r\nd");
}

} // namespace
