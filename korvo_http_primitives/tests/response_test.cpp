/*
 * Pins the named statuses, the status exception and how a response writes its body. A body write
 * first adds the Content-Type and Content-Length headers and then passes the bytes to the output
 * stream in one call. That order matters because the head leaves with the first write, so a
 * recording stream captures the headers at that moment and the tests compare them with the
 * expected text. Later writes still add header values, but those come after the captured head.
 */
#include "korvo_http_primitives/response.hpp"
#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::HttpStatusException;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_primitives::response::StatusInfo;
using streams::primitives::StreamError;
using streams::testing::textOf;
using ::testing::ElementsAre;

TEST(ResponseTest, NamedStatuses) {
    struct Case {
        const StatusInfo& status;
        std::uint16_t code;
        const char* text;
    };
    const Case cases[] = {
        {HttpStatus::CONTINUE, 100, "Continue"},
        {HttpStatus::SWITCHING_PROTOCOLS, 101, "Switching Protocols"},
        {HttpStatus::OK, 200, "OK"},
        {HttpStatus::BAD_REQUEST, 400, "Bad Request"},
        {HttpStatus::METHOD_NOT_ALLOWED, 405, "Method Not Allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.status.code, c.code);
        EXPECT_EQ(c.status.text, c.text);
        // Compares each status with the whole table, itself included; the addresses of the entries
        // tell whether the two are the same case, so exactly one comparison per row may be equal.
        for (const auto& other : cases) {
            EXPECT_EQ(c.status == other.status, &c == &other);
        }
    }
}

TEST(ResponseTest, StatusesEqualOnlyWithTheSameCodeAndExactText) {
    EXPECT_EQ((StatusInfo{101, "Switching Protocols"}), HttpStatus::SWITCHING_PROTOCOLS);
    // The text is part of the identity and is compared with its case, so a status made by hand
    // equals a named one only if its reason text is spelled the same.
    EXPECT_NE((StatusInfo{101, "switching protocols"}), HttpStatus::SWITCHING_PROTOCOLS);
    EXPECT_NE((StatusInfo{102, "Switching Protocols"}), HttpStatus::SWITCHING_PROTOCOLS);
}

TEST(ResponseTest, NewResponseIsOkWithoutHeaders) {
    ServerHttpResponse response;
    EXPECT_EQ(response.status, HttpStatus::OK);
    EXPECT_EQ(response.headers.length(), 0u);
    EXPECT_EQ(response.outputStream, nullptr);
}

TEST(ResponseTest, StatusExceptionCarriesStatusMessageAndCause) {
    HttpStatusException plain(HttpStatus::BAD_REQUEST);
    EXPECT_EQ(plain.status, HttpStatus::BAD_REQUEST);
    // Without a message of its own the exception falls back to this general text, which does not
    // mention the status.
    EXPECT_EQ(plain.message(), "An error occurred while processing the request.");
    EXPECT_STREQ(plain.what(), "An error occurred while processing the request.");
    EXPECT_EQ(plain.cause(), nullptr);

    HttpStatusException withMessage(HttpStatus::METHOD_NOT_ALLOWED, "Only GET.");
    EXPECT_EQ(withMessage.status, HttpStatus::METHOD_NOT_ALLOWED);
    EXPECT_EQ(withMessage.message(), "Only GET.");
    EXPECT_EQ(withMessage.cause(), nullptr);

    auto cause = std::make_exception_ptr(std::runtime_error("inner"));
    HttpStatusException chained(HttpStatus::BAD_REQUEST, "outer", cause);
    // Two exception_ptr values are equal only if both are null or both refer to the same exception
    // object, so this shows that the cause is handed through and not replaced by a new exception.
    EXPECT_EQ(chained.cause(), cause);

    // Every instance names the constructor's place, not where it was made.
    EXPECT_EQ(plain.sourceFileName(), "korvo_http_primitives/response.cpp");
    EXPECT_EQ(plain.sourceLineNumber(), withMessage.sourceLineNumber());
    EXPECT_EQ(plain.sourceLineNumber(), chained.sourceLineNumber());
}

// Records the response's headers as they stand when the first byte goes out, as the server's
// output stream sends its head then.
class HeadRecordingStream final : public streams::interfaces::OutputStream {
public:
    explicit HeadRecordingStream(const ServerHttpResponse& response)
        : response(response) {}

    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) override {
        // Only the first call takes the snapshot, yet the counter goes up on every call, so tests
        // can also check how many writes a body took.
        if (writes++ == 0) {
            head = response.headers.toString();
        }
        body.insert(body.end(), buffer.begin(), buffer.end());
        return static_cast<std::uint32_t>(buffer.size());
    }

    // A reference, not a copy, so headers added after construction are seen. The response has to
    // outlive any write to this stream.
    const ServerHttpResponse& response;
    int writes = 0;
    std::string head;
    std::vector<std::uint8_t> body;
};

TEST(ResponseTest, WriteBodyDeclaresTypeAndLengthBeforeTheFirstWrite) {
    struct Case {
        std::string content;
        std::string head;
    };
    // The length counts the bytes of the content: the nine characters of the first case give "9".
    // Empty content still declares a length of "0".
    const Case cases[] = {
        {"[{\"a\":1}]", "\"Content-Length\": \"9\"\n\"Content-Type\": \"application/json\""},
        {"", "\"Content-Length\": \"0\"\n\"Content-Type\": \"application/json\""},
        {std::string(12345, 'x'),
         "\"Content-Length\": \"12345\"\n\"Content-Type\": \"application/json\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        ServerHttpResponse response;
        auto stream = std::make_shared<HeadRecordingStream>(response);
        response.outputStream = stream;
        response.writeBodyString(c.content, "application/json");
        // Empty content must also cause one write, or a head that is sent with the first write
        // would not go out at all.
        EXPECT_EQ(stream->writes, 1);
        EXPECT_EQ(stream->head, c.head);
        EXPECT_EQ(textOf(stream->body), c.content);
    }
}

TEST(ResponseTest, SecondWriteAddsSecondValuesAndAppendsItsBytes) {
    ServerHttpResponse response;
    auto stream = std::make_shared<HeadRecordingStream>(response);
    response.outputStream = stream;
    // Set before any body write, to show that writing adds a second Content-Type and does not
    // replace the one already there.
    response.headers.add("Content-Type", "text/plain");
    const std::uint8_t bytes[] = {0, 1, 2};
    response.writeBodyBytes(bytes, "application/octet-stream");
    response.writeBodyString("ab", "text/plain");
    EXPECT_THAT(response.headers.getAll("Content-Type"),
                ElementsAre("text/plain", "application/octet-stream", "text/plain"));
    // Each write declares only its own size, 3 and then 2, and no total of 5 is formed.
    EXPECT_THAT(response.headers.getAll("Content-Length"), ElementsAre("3", "2"));
    EXPECT_EQ(stream->writes, 2);
    // The captured head holds "3" but not "2", because the second write added its values after the
    // snapshot was taken. Content-Length is printed first although a Content-Type was added before
    // it, so the text does not follow the order of insertion.
    EXPECT_EQ(stream->head, "\"Content-Length\": \"3\"\n\"Content-Type\": \"text/plain\", "
                            "\"application/octet-stream\"");
    EXPECT_THAT(stream->body, ElementsAre(0, 1, 2, 'a', 'b'));
}

TEST(ResponseTest, WriteBodyThrowsOnAWriteErrorButNotOnAShortCount) {
    ServerHttpResponse response;
    response.outputStream = streams::interfaces::outputStreamObjectFor(
        std::make_shared<streams::testing::ScriptedOutputStream>(
            StreamError("Socket error: Broken pipe", -1)));
    try {
        response.writeBodyString("hello", "text/plain");
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        // The stream's own message is kept behind a fixed prefix, so the cause of the failure can
        // still be read; the code -1 is not part of the text.
        EXPECT_EQ(
            e.message(),
            "Failed to write bytes to the response's output stream: Socket error: Broken pipe");
    }

    ServerHttpResponse shortWrite;
    auto partial = std::make_shared<streams::testing::ScriptedOutputStream>(2);
    shortWrite.outputStream = streams::interfaces::outputStreamObjectFor(partial);
    EXPECT_NO_THROW(shortWrite.writeBodyString("hello", "text/plain"));
    // The stream takes two bytes per write, and "he" shows that the remaining three are not
    // offered again. This differs from readBody on a request, which reports a short write as an
    // error.
    EXPECT_EQ(textOf(partial->written), "he");
}

} // namespace
