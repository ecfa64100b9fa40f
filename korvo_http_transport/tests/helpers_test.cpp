/*
 * Exercises reading a token from a stream up to a terminator, and trimming blanks from a string. A
 * table pairs each input with the value or the error expected, and one test runs every row over
 * scripted streams that deliver the same bytes in pieces of different sizes. The remaining stream
 * tests make several reads on one stream, and let the stream itself fail midway.
 */
#include "korvo_http_transport/helpers.hpp"

#include "streams/tests/test_streams.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using korvo_http_transport::helpers::consumeUntil;
using korvo_http_transport::helpers::stripSpaces;
using streams::primitives::StreamError;
using streams::testing::ScriptedInputStream;

// A row with an empty `message` expects success, so a row that expects failure must give its
// message; `code` is compared only then.
struct ConsumeCase {
    std::string name;
    std::string input;
    std::string target;
    std::string value;   // when the read succeeds
    std::string message; // when it fails
    std::int32_t code = 0;
};

// The limit of 1024 bytes includes the terminator: 1023 bytes and a blank fit exactly, as do 1022
// bytes and CR LF, while 1023 bytes and CR LF make 1025 and fail. A full buffer reports code 1, a
// stream that ends too early code 0.
std::vector<ConsumeCase> consumeCases() {
    const std::string over = "Couldn't find target \" \" after reading 1024 bytes.";
    return {
        {"token", "GET /", " ", "GET", "", 0},
        {"line", "HTTP/1.1\r\nHost", "\r\n", "HTTP/1.1", "", 0},
        {"empty token", " /", " ", "", "", 0},
        {"lone LF stays", "a\nb\r\n", "\r\n", "a\nb", "", 0},
        {"lone CR stays", "a\rb\r\n", "\r\n", "a\rb", "", 0},
        {"CR before CRLF", "a\r\r\n", "\r\n", "a\r", "", 0},
        {"1023 bytes and the blank fill the buffer", std::string(1023, 'm') + " ", " ",
         std::string(1023, 'm'), "", 0},
        {"1022 bytes and CRLF", std::string(1022, 'h') + "\r\n", "\r\n", std::string(1022, 'h'), "",
         0},
        {"1024 bytes before the blank", std::string(1024, 'm') + " ", " ", "", over, 1},
        {"1023 bytes before CRLF", std::string(1023, 'h') + "\r\n", "\r\n", "",
         "Couldn't find target \"\r\n\" after reading 1024 bytes.", 1},
        {"nothing at all", "", " ", "", "Failed to read a single element", 0},
        {"ends before the terminator", "GET", " ", "", "Failed to read a single element", 0},
        {"ends between CR and LF", "HTTP/1.1\r", "\r\n", "", "Failed to read a single element", 0},
    };
}

TEST(ConsumeUntil, ReadsUpToTheTerminatorInEverySplit) {
    for (const auto& row : consumeCases()) {
        // Where the stream's pieces end must not matter.
        for (std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            SCOPED_TRACE(row.name + ", pieces of " + std::to_string(pieceSize));
            // Reading uses the stream up, so each run needs a new one.
            auto stream = ScriptedInputStream::inPieces(row.input, pieceSize);
            auto result = consumeUntil(&stream, row.target);
            if (row.message.empty()) {
                ASSERT_FALSE(result.hasError()) << result.error().message;
                EXPECT_EQ(result.value(), row.value);
            } else {
                ASSERT_TRUE(result.hasError());
                EXPECT_EQ(result.error(), StreamError(row.message, row.code));
            }
        }
    }
}

TEST(ConsumeUntil, ConsumesTheTerminatorAndNothingBeyond) {
    // All 21 bytes fit in one piece, so each call must leave the next token in the stream although
    // it was on offer.
    auto stream = ScriptedInputStream::inPieces("GET /index HTTP/1.1\r\n", 64);
    EXPECT_EQ(consumeUntil(&stream, " ").value(), "GET");
    EXPECT_EQ(consumeUntil(&stream, " ").value(), "/index");
    EXPECT_EQ(consumeUntil(&stream, "\r\n").value(), "HTTP/1.1");
    EXPECT_EQ(stream.unread(), "");
}

TEST(ConsumeUntil, PassesTheStreamsErrorOnUnchanged) {
    // The two bytes that arrive before the error must neither be returned nor change its message
    // or code.
    ScriptedInputStream stream({std::string("GE"), StreamError("Socket error: reset", -1)});
    auto result = consumeUntil(&stream, " ");
    ASSERT_TRUE(result.hasError());
    EXPECT_EQ(result.error(), StreamError("Socket error: reset", -1));
}

TEST(StripSpaces, RemovesOnlyBlanksAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Tabs stay, even next to a blank that goes: " \tx\t " loses its outer blanks only.
    for (const auto& [input, expected] : std::vector<Case>{
             {"", ""},
             {"   ", ""},
             {"example", "example"},
             {" example   ", "example"},
             {"a b", "a b"},
             {"  a  b  ", "a  b"},
             {"\texample", "\texample"},
             {" \tx\t ", "\tx\t"},
         }) {
        EXPECT_EQ(stripSpaces(input), expected) << '"' << input << '"';
    }
}

} // namespace
