/*
 * Checks, byte for byte, what an HttpResponseOutputStream passes to the stream below it and which
 * counts it returns. A test fills a ServerHttpResponse, puts the output stream over a
 * RecordingStream and calls writeToStream or writeHeaders; whichever comes first sends the status
 * line and headers, and the recorder keeps what arrived. The tests share no state: each builds its
 * own recorder and response, declared before the output stream so that both outlive it.
 */
#include "korvo_http_transport/response_output_stream.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_primitives::response::StatusInfo;
using korvo_http_transport::response_output_stream::HttpResponseOutputStream;
using korvo_http_transport::response_output_stream::ResponseHeadListener;
using streams::primitives::StreamError;

// Records every write as its own piece; can fail one chosen write and take only part of each.
struct RecordingStream {
    std::vector<std::string> writes;
    std::optional<std::size_t> failingWrite; // index into the calls, counted from 0
    // The default takes a whole buffer in one call; a small value forces the caller to come back
    // for the rest.
    std::size_t acceptPerWrite = SIZE_MAX;
    std::size_t calls = 0;

    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        // An empty optional equals no number, so by default nothing fails. The counter moves on
        // for the failing call too: with failingWrite = 1, call 1 fails and call 2 succeeds again.
        if (failingWrite == calls++) {
            return StreamError("Socket error: Broken pipe", -1);
        }
        // An empty buffer gives a count of 0 and still records an empty piece, which lets a test
        // see that a zero-length write arrived.
        auto count = std::min(acceptPerWrite, buffer.size());
        writes.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<std::uint32_t>(count);
    }

    // Joins the pieces for tests that care about the bytes sent and not about how they were split.
    std::string wire() const {
        std::string all;
        for (const auto& piece : writes) {
            all += piece;
        }
        return all;
    }
};

// The span borrows the text without copying it, so the text must outlive the write; the string
// literals passed in this file do.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HttpResponseOutputStream, UntouchedResponseIsTheNineteenByteHead) {
    RecordingStream socket;
    ServerHttpResponse response;
    HttpResponseOutputStream stream(&socket, response);

    EXPECT_FALSE(stream.areHeadersFlushed());
    auto first = stream.writeHeaders();
    ASSERT_FALSE(first.hasError());
    // "HTTP/1.1 " is 9 bytes, "200" 3, the blank 1, "OK" 2, and the two line ends 2 each: 19.
    EXPECT_EQ(first.count(), 19u);
    EXPECT_EQ(socket.wire(), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(stream.areHeadersFlushed());

    auto second = stream.writeHeaders();
    ASSERT_FALSE(second.hasError());
    // A repeated flush is a success with count 0, not an error, so a caller may flush without
    // knowing whether the head has gone out.
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(socket.wire(), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(HttpResponseOutputStream, HeadersGoOutSortedOneLinePerNameEachPieceItsOwnWrite) {
    RecordingStream socket;
    ServerHttpResponse response;
    response.headers.add("Content-Type", "application/json");
    response.headers.add("Access-Control-Allow-Origin", "*");
    response.headers.add("Content-Length", "2");
    response.headers.add("x-list", "a");
    response.headers.add("x-list", " b ");
    HttpResponseOutputStream stream(&socket, response);

    ASSERT_FALSE(stream.writeToStream(bytes("{}")).hasError());
    // Content-Type was added first but comes third among the names, so the order is by name and
    // not by insertion. The two x-list values share one line, joined by ", ", and the blanks
    // inside " b " survive. The body follows the empty line as a piece of its own.
    std::vector<std::string> expected = {"HTTP/1.1 ",
                                         "200",
                                         " ",
                                         "OK",
                                         "\r\n", //
                                         "Access-Control-Allow-Origin",
                                         ": ",
                                         "*",
                                         "\r\n", //
                                         "Content-Length",
                                         ": ",
                                         "2",
                                         "\r\n", //
                                         "Content-Type",
                                         ": ",
                                         "application/json",
                                         "\r\n", //
                                         "x-list",
                                         ": ",
                                         "a",
                                         ", ",
                                         " b ",
                                         "\r\n", //
                                         "\r\n",
                                         "{}"};
    EXPECT_EQ(socket.writes, expected);
}

TEST(HttpResponseOutputStream, StatusLineHoldsAnyCodeAndText) {
    struct Case {
        StatusInfo status;
        std::string head;
    };
    // The code is printed without padding or a range check, from 0 up to 65535, the largest 16-bit
    // value. With an empty text the blank after the code stays, so the 404 head is 9 + 3 + 1 + 4 =
    // 17 bytes.
    for (const auto& [status, head] : std::vector<Case>{
             {{0, "Zero"}, "HTTP/1.1 0 Zero\r\n\r\n"},
             {{65535, "Max"}, "HTTP/1.1 65535 Max\r\n\r\n"},
             {{404, ""}, "HTTP/1.1 404 \r\n\r\n"},
             {{101, "Switching Protocols"}, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
         }) {
        RecordingStream socket;
        ServerHttpResponse response;
        response.status = status;
        HttpResponseOutputStream stream(&socket, response);
        auto written = stream.writeHeaders();
        ASSERT_FALSE(written.hasError());
        EXPECT_EQ(socket.wire(), head);
        EXPECT_EQ(written.count(), head.size());
    }
}

TEST(HttpResponseOutputStream, FirstWriteCountsTheHeadLaterWritesOnlyTheirBody) {
    RecordingStream socket;
    ServerHttpResponse response;
    HttpResponseOutputStream stream(&socket, response);

    auto first = stream.writeToStream(bytes("hello"));
    ASSERT_FALSE(first.hasError());
    // The count covers all bytes sent by the call, head included, so it can exceed the size of the
    // buffer passed in: 24 for a 5-byte body.
    EXPECT_EQ(first.count(), 19u + 5u);
    auto second = stream.writeToStream(bytes("world"));
    ASSERT_FALSE(second.hasError());
    EXPECT_EQ(second.count(), 5u);
    EXPECT_EQ(socket.wire(), "HTTP/1.1 200 OK\r\n\r\nhelloworld");

    // The head was started by a body write, so the server's flush writes nothing.
    EXPECT_EQ(stream.writeHeaders().count(), 0u);
}

TEST(HttpResponseOutputStream, EmptyWriteSendsTheHeadAndStillReachesTheStream) {
    RecordingStream socket;
    ServerHttpResponse response;
    HttpResponseOutputStream stream(&socket, response);

    // An empty body is enough to trigger the head: 19 + 0 bytes. The next empty write has no head
    // left to send and counts 0.
    EXPECT_EQ(stream.writeToStream({}).count(), 19u);
    EXPECT_EQ(socket.writes.back(), ""); // the zero-length body write went to the stream
    EXPECT_EQ(stream.writeToStream({}).count(), 0u);
    EXPECT_EQ(socket.wire(), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(HttpResponseOutputStream, FailedHeadIsNeverWrittenAgain) {
    // Write 0 is "HTTP/1.1 ", write 1 the status code.
    RecordingStream socket;
    socket.failingWrite = 1;
    ServerHttpResponse response;
    HttpResponseOutputStream stream(&socket, response);

    auto first = stream.writeToStream(bytes("body"));
    ASSERT_TRUE(first.hasError());
    EXPECT_EQ(first.error(), StreamError("Socket error: Broken pipe", -1));
    // The error ends the call at once: neither the rest of the head nor the body is tried after
    // the failed status code.
    EXPECT_EQ(socket.wire(), "HTTP/1.1 ");

    auto second = stream.writeToStream(bytes("body"));
    ASSERT_FALSE(second.hasError());
    // The head counts as started although it broke off, so this write sends just its 4 body bytes,
    // right behind the fragment already out. Starting the head again would put a second "HTTP/1.1
    // " on the wire.
    EXPECT_EQ(second.count(), 4u);
    EXPECT_EQ(socket.wire(), "HTTP/1.1 body");
    EXPECT_EQ(stream.writeHeaders().count(), 0u);
}

TEST(HttpResponseOutputStream, PartialWritesAreRepeatedUntilEachPieceIsOut) {
    RecordingStream socket;
    // At 3 bytes a call, "HTTP/1.1 " takes three calls and the 10-byte body four (3 + 3 + 3 + 1).
    socket.acceptPerWrite = 3;
    ServerHttpResponse response;
    response.headers.add("Content-Length", "10");
    HttpResponseOutputStream stream(&socket, response);

    auto written = stream.writeToStream(bytes("0123456789"));
    ASSERT_FALSE(written.hasError());
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    EXPECT_EQ(socket.wire(), expected);
    // The count sums the partial writes: 17 for the status line, 20 for the header line, 2 for the
    // empty line and 10 for the body make 49.
    EXPECT_EQ(written.count(), expected.size());
}

// Records what the stream tells its listener, in order.
struct RecordingListener : ResponseHeadListener {
    std::vector<std::string> events;
    void headStarting(const StatusInfo& status) override {
        events.push_back("starting " + std::to_string(status.code));
    }
    void headWritten() override { events.push_back("written"); }
};

TEST(HttpResponseOutputStream, ListenerSeesTheHeadOnceAroundTheFirstWrite) {
    RecordingStream socket;
    ServerHttpResponse response;
    response.status = {101, "Switching Protocols"};
    RecordingListener listener;
    // The listener is an optional third argument, passed as a plain pointer, so it is declared
    // before the stream to outlive it.
    HttpResponseOutputStream stream(&socket, response, &listener);

    ASSERT_FALSE(stream.writeToStream(bytes("a")).hasError());
    ASSERT_FALSE(stream.writeToStream(bytes("b")).hasError());
    ASSERT_FALSE(stream.writeHeaders().hasError());
    // Three calls lead to one pair of events: the second body write and the late flush find the
    // head already sent and report nothing.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"starting 101", "written"}));
}

} // namespace
