// Included first: the header must compile on its own.
#include "korvo_http_websockets/handler.hpp"

#include "korvo_http_websockets/tests/client_frame.hpp"
#include "korvo_http_websockets/tests/test_support.hpp"
#include "streams/tests/test_streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace korvo_http_websockets::handler {
namespace {

using namespace korvo_http_websockets::testing;
using connection::WebSocketTimeLimits;
using frame::WebSocketFrame;
using korvo_http_primitives::response::HttpStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Headers = std::unordered_map<std::string, std::vector<std::string>>;

// The key and accept value are a pair published in the RFC, so the expected handshake answer does
// not come from the code under test.
const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Decodes all that the server wrote, using the library's own frame reader. The loop runs until no
// byte is left over, so `wire` has to consist of whole frames, and comparing the result with an
// exact list also proves that nothing else was sent. Empty output gives an empty vector.
std::vector<WebSocketFrame> framesIn(const Bytes& wire) {
    streams::testing::ScriptedInputStream scripted({std::string(wire.begin(), wire.end())});
    // The stream object reads through a pointer to `scripted`, so `scripted` is declared first and
    // outlives it, and `unread()` shows how far the frame reader has come.
    auto input = streams::interfaces::inputStreamObjectFor(&scripted);
    std::vector<WebSocketFrame> frames;
    while (!scripted.unread().empty()) {
        frames.push_back(frame::receiveWebSocketFrame(*input));
    }
    return frames;
}

// The payload is the close status code with its high byte first: 0x03E8 is 1000, normal closure.
// Opcode 8 is the closing frame.
const WebSocketFrame NORMAL_CLOSURE{true, 8, {0x03, 0xE8}};

// The returned request holds a share of `input`. Tests that watch `use_count()` must let the
// request go out of scope before they can expect the count to fall to the test's own share. Tests
// of the headers alone leave the stream null.
korvo_http_primitives::request::ServerHttpRequest
requestWith(std::string method, Headers headers,
            std::shared_ptr<streams::interfaces::InputStream> input = nullptr) {
    return {.method = std::move(method), .headers = std::move(headers), .inputStream = input};
}

// Like the request, the response owns a share of its stream for as long as it lives, which counts
// in `output.use_count()`.
korvo_http_primitives::response::ServerHttpResponse
responseWith(std::shared_ptr<streams::interfaces::OutputStream> output) {
    korvo_http_primitives::response::ServerHttpResponse response;
    response.outputStream = std::move(output);
    return response;
}

// One upgraded connection over in-memory streams, read by its real reader thread.
class UpgradedConnection : public ::testing::Test {
protected:
    // The console is captured from before the upgrade, with the layer's DEBUG lines.
    void SetUp() override {
        logWebSocketLinesFrom(logvane::Level::DEBUG);
        console.emplace();
        upgrade();
    }

    // Finishing the input gives the reader an end of stream, so it cannot stay blocked in a read.
    // Waiting for it here keeps its thread from running on into the next test. When a test has
    // already ended its connection, the condition holds at once.
    void TearDown() override {
        input->finish();
        EXPECT_TRUE(eventually([&] { return connectionEnded(); }));
    }

    // The request and response are locals, so their shares of the streams are gone when this
    // returns and `connectionEnded()` can become true later. An ASSERT that fails here leaves only
    // this helper, not the test that called it.
    void upgrade() {
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, input);
        auto response = responseWith(output);
        handler->handle(request, response);
        // After a `reconnect` that keeps the same `app`, the events of the earlier connection
        // already satisfy this wait. `lastConnection()` still gives the new one, because `handle`
        // runs onConnectionEstablished on the calling thread before it returns.
        ASSERT_TRUE(app->waitForEvents(1));
        conn = app->lastConnection();
    }

    // Ends the connection of SetUp and upgrades a new one over `newInput`, served by `newApp`
    // through a handler of its own when one is given. The console capture starts over.
    void reconnect(std::shared_ptr<FeedInputStream> newInput,
                   std::shared_ptr<RecordingMessageHandler> newApp = nullptr) {
        // The old connection has to be over before the members are replaced, because
        // `connectionEnded()` looks at whatever `input` and `output` point to at that moment.
        // After the swap it could no longer tell anything about the old reader.
        input->finish();
        ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
        if (newApp != nullptr) {
            // A handler is tied to its application object at construction, so a new `app` needs a
            // new handler. Without a new one, `app` keeps the "established" and "closed" events of
            // the first connection, and tests have to expect them in front of their own.
            app = std::move(newApp);
            handler = std::make_shared<WebSocketRequestHandler>(app);
        }
        input = std::move(newInput);
        output = std::make_shared<CollectingOutputStream>();
        // `emplace` destroys the previous capture before it builds the new one, so lines logged by
        // the first connection are not in what the test reads.
        console.emplace();
        upgrade();
    }

    // The reader has stopped and the connection has let go of both streams.
    bool connectionEnded() { return input.use_count() == 1 && output.use_count() == 1; }

    // Declared before `handler`, whose initialiser uses it. Members are initialised in declaration
    // order, so swapping the two would hand the handler an unset pointer.
    std::shared_ptr<RecordingMessageHandler> app = std::make_shared<RecordingMessageHandler>();
    std::shared_ptr<WebSocketRequestHandler> handler =
        std::make_shared<WebSocketRequestHandler>(app);
    std::shared_ptr<FeedInputStream> input = std::make_shared<FeedInputStream>();
    std::shared_ptr<CollectingOutputStream> output = std::make_shared<CollectingOutputStream>();
    // Holding this pointer does not delay `connectionEnded()`: the connection object gives up its
    // streams when it ends, even while someone still refers to it. Tests can therefore read its id
    // or try to send on it afterwards.
    std::shared_ptr<WebSocketConnection> conn;
    std::optional<ConsoleCapture> console;
};

// The accept value is the Base64 form of a SHA-1 digest, so it has 28 characters however long the
// key is. The padded row would give another value if the blanks were trimmed, and the empty row
// shows that a key without characters is hashed like the others.
TEST(GenerateWebSocketAcceptHeader, HashesTheKeyAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {RFC_KEY, RFC_ACCEPT}, // RFC 6455, section 1.3
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {" padded key ", "/5/j1n78rpXoz2h2MtoBG2Vd3/Q="},
    };
    for (const auto& [key, accept] : cases) {
        EXPECT_EQ(generateWebSocketAcceptHeader(key), accept) << '"' << key << '"';
    }
}

// The HEAD row fails on both counts and has to report the method, which fixes the order of the
// checks. A key counts as present once it has a value, even an empty one, while a header with an
// empty value list counts as missing. Header names match in any case but only as a whole, whereas
// the method must be exactly "GET".
TEST(VerifyWebSocketRequest, ChecksTheMethodFirstThenAnyCaseOfTheKey) {
    const struct {
        const char* method;
        Headers headers;
        RequestVerificationResponse expected;
    } cases[] = {
        {"GET", {{"Sec-WebSocket-Key", {"k"}}}, RequestVerificationResponse::VALID},
        {"GET", {{"Sec-WebSocket-Key", {""}}}, RequestVerificationResponse::VALID},
        {"GET", {{"sec-websocket-key", {"k"}}}, RequestVerificationResponse::VALID},
        {"GET", {{"SEC-WEBSOCKET-KEY", {"k"}}}, RequestVerificationResponse::VALID},
        {"GET", {}, RequestVerificationResponse::MISSING_KEY},
        {"GET", {{"Sec-WebSocket-Key", {}}}, RequestVerificationResponse::MISSING_KEY},
        {"GET", {{"Sec-WebSocket-Keys", {"k"}}}, RequestVerificationResponse::MISSING_KEY},
        {"get", {{"Sec-WebSocket-Key", {"k"}}}, RequestVerificationResponse::INVALID_METHOD},
        {"POST", {{"Sec-WebSocket-Key", {"k"}}}, RequestVerificationResponse::INVALID_METHOD},
        {"HEAD", {}, RequestVerificationResponse::INVALID_METHOD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + ::testing::PrintToString(c.headers));
        EXPECT_EQ(verifyWebSocketRequest(requestWith(c.method, c.headers)), c.expected);
    }
}

TEST(WebSocketRequestHandler, AnswersABadHandshakeWithPlainText) {
    const struct {
        const char* method;
        Headers headers;
        korvo_http_primitives::response::StatusInfo status;
        std::string body;
        std::string warning;
    } cases[] = {
        {"POST",
         {{"Sec-WebSocket-Key", {"k"}}},
         HttpStatus::METHOD_NOT_ALLOWED,
         "Only GET requests are allowed.",
         "Received a POST request to a websocket request handler. Only GET requests are "
         "expected."},
        {"GET",
         {{"Upgrade", {"websocket"}}},
         HttpStatus::BAD_REQUEST,
         "Missing Sec-WebSocket-Key header.",
         "Received a request to a websocket request handler, but is missing the required "
         "\"Sec-WebSocket-Key\" header."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto handler =
            std::make_shared<WebSocketRequestHandler>(std::make_shared<RecordingMessageHandler>());
        auto output = std::make_shared<CollectingOutputStream>();
        auto request = requestWith(c.method, c.headers);
        auto response = responseWith(output);

        // The capture spans just the call to `handle`, so the single warning expected below must
        // come from this request.
        ConsoleCapture console;
        handler->handle(request, response);
        auto lines = console.finish();

        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.getAll("Content-Type"), std::vector<std::string>{"text/plain"});
        // The length is taken from the expected body, 30 for the method error and 33 for the
        // missing key, so the header and the bytes written below are held to the same text.
        EXPECT_EQ(response.headers.getAll("Content-Length"),
                  std::vector<std::string>{std::to_string(c.body.size())});
        EXPECT_EQ(output->written(), bytesOf(c.body));
        EXPECT_THAT(logLines(lines, "WARN", c.warning), SizeIs(1));
        // A refused request must not leave an entry in the connection table, because no reader
        // would ever take it out again.
        EXPECT_EQ(handler->connectionCount(), 0u);
    }
}

TEST(SendSwitchingProtocolsResponse, AnswersWithTheAcceptValueOfTheFirstKey) {
    const Headers cases[] = {
        {{"Sec-WebSocket-Key", {RFC_KEY, "second"}}},
        {{"sec-websocket-key", {RFC_KEY}}},
        {{"Sec-WebSocket-Key", {RFC_KEY}}, {"sec-websocket-key", {"other spelling"}}},
    };
    // In the last case the map holds two spellings of the header and its iteration order is
    // unspecified. The exact spelling therefore has to win over a match that ignores case, or the
    // answer would depend on hashing.
    for (const Headers& headers : cases) {
        SCOPED_TRACE(::testing::PrintToString(headers));
        auto response = responseWith(std::make_shared<CollectingOutputStream>());
        sendSwitchingProtocolsResponse(requestWith("GET", headers), response);
        EXPECT_EQ(response.status, HttpStatus::SWITCHING_PROTOCOLS);
        // Comparing the whole text also proves that no further header was set. The names come out
        // in alphabetical order.
        EXPECT_EQ(response.headers.toString(), "\"Connection\": \"Upgrade\"\n"
                                               "\"Sec-WebSocket-Accept\": \"" +
                                                   RFC_ACCEPT +
                                                   "\"\n"
                                                   "\"Upgrade\": \"websocket\"");
    }
}

TEST_F(UpgradedConnection, RegistersTheConnectionAndReassemblesFragmentedMessages) {
    EXPECT_EQ(handler->connectionCount(), 1u);
    EXPECT_EQ(conn->getRequestHandler(), handler);
    // The first three frames form one text message, "Hel" + "l" + "o", and only the last of them
    // is marked final. The binary message behind it shows that the reassembly state is cleared
    // once a message is complete.
    input->feed(clientFrame(1, "Hel", false) + clientFrame(0, "l", false) + clientFrame(0, "o") +
                clientFrame(2, "\x01\x02"));
    ASSERT_TRUE(app->waitForEvents(3));
    EXPECT_THAT(app->events(), ElementsAre("established", "text:Hello", "binary:\x01\x02"));
    // Messages draw no reply. The handshake answer does not appear here either, since `handle`
    // puts it in the response's status and headers and leaves the stream untouched.
    EXPECT_THAT(output->written(), IsEmpty());
}

TEST_F(UpgradedConnection, AnswersPingsIgnoresPongsAndEndsOnTheClientsClosingFrame) {
    // A pong has to repeat the payload of its ping, also when that is empty, so two pings give the
    // pongs "abc" and "". The unasked pong in between produces neither output nor an event.
    input->feed(clientFrame(9, "abc") + clientFrame(10, "unasked") + clientFrame(9, "") +
                clientFrame(8, "\x03\xE8"));
    ASSERT_TRUE(app->waitForEvents(2));
    // The "closed" event comes before the reader is done. Waiting for the streams to be released
    // as well lets the reader log its last lines before the capture is finished.
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    auto lines = console->finish();

    EXPECT_EQ(
        framesIn(output->written()),
        (std::vector<WebSocketFrame>{{true, 10, bytesOf("abc")}, {true, 10, {}}, NORMAL_CLOSURE}));
    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(handler->connectionCount(), 0u);
    std::string id = conn->id.toString();
    EXPECT_THAT(logLines(lines, "DEBUG", "Added websocket connection: " + id), SizeIs(1));
    EXPECT_THAT(
        logLines(lines, "DEBUG", "Started routine to monitor websocket connection " + id + "."),
        SizeIs(1));
    EXPECT_THAT(logLines(lines, "DEBUG", "Removed websocket connection: " + id), SizeIs(1));
    EXPECT_THAT(
        logLines(lines, "DEBUG", "Routine to monitor websocket connection " + id + " has ended."),
        SizeIs(1));
    EXPECT_THAT(logLines(lines, "ERROR", ""), IsEmpty());
}

TEST_F(UpgradedConnection, IgnoresAContinuationOutsideAMessage) {
    input->feed(clientFrame(0, "stray") + clientFrame(1, "still here"));
    // Frames are handled in order, so once the text message has arrived the stray continuation has
    // been dealt with and its warning is in the log. No further wait is needed.
    ASSERT_TRUE(app->waitForEvents(2));
    auto lines = console->finish();
    EXPECT_THAT(app->events(), ElementsAre("established", "text:still here"));
    EXPECT_THAT(logLines(lines, "WARN",
                         "Got websocket CONTINUATION frame when not expecting one. Ignoring."),
                SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 1u);
}

TEST_F(UpgradedConnection, EndsTheConnectionWhenAControlFrameBreaksAMessage) {
    input->feed(clientFrame(1, "Hel", false) + clientFrame(9, "ping"));
    // The second event is "closed", as the interrupted text is not delivered. Feeding the next
    // frames before it could let them be read while the connection is still open, and the test
    // would no longer cover the time after the closing frame.
    ASSERT_TRUE(app->waitForEvents(2));
    // Once the closing frame is out only the client's answer counts: no pong, no message, no
    // warning. The answer then closes nothing twice.
    input->feed(clientFrame(9, "unanswered") + clientFrame(1, "late") + clientFrame(0, "stray") +
                clientFrame(2, "frag", false) + clientFrame(8, ""));
    // The input is not finished here, so it is the client's closing frame at the end of the batch
    // that stops the reader.
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    auto lines = console->finish();

    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THAT(logLines(lines, "WARN",
                         "Received invalid websocket frame opcode PING when expecting a "
                         "CONTINUATION frame."),
                SizeIs(1));
    EXPECT_THAT(logLines(lines, "WARN", ""), SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 0u);
}

// A client that answers a broken message with its closing frame completes the handshake: the
// socket is shut down at once instead of waiting for an answer that has come already.
TEST_F(UpgradedConnection, AClosingFrameThatBreaksAMessageEndsTheConnectionAtOnce) {
    auto closableInput = std::make_shared<ClosableFeedInputStream>();
    // Taken before the pointer is moved into the fixture, which then keeps the object alive.
    // Holding a second shared_ptr instead would keep `use_count()` above 1, and
    // `connectionEnded()` could not become true.
    ClosableFeedInputStream& closable = *closableInput;
    reconnect(std::move(closableInput));

    input->feed(clientFrame(1, "Hel", false) + clientFrame(8, ""));
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    auto lines = console->finish();
    EXPECT_EQ(closable.closes.load(), 1);
    // `reconnect` kept the same `app`, so the first two events belong to the connection made in
    // SetUp.
    EXPECT_THAT(app->events(), ElementsAre("established", "closed", "established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THAT(logLines(lines, "WARN",
                         "Received invalid websocket frame opcode CONNECTION_CLOSE when expecting "
                         "a CONTINUATION frame."),
                SizeIs(1));
    EXPECT_THAT(logLines(lines, "ERROR", ""), IsEmpty());
}

TEST_F(UpgradedConnection, EndsTheConnectionWhenTheClientGoesAwayWithoutClosing) {
    // The reader is waiting for the first byte of a frame when the stream ends, so the read
    // throws. That is logged as an error, yet the connection goes through the normal close: a
    // closing frame is written, "closed" is reported and the table entry goes.
    input->finish();
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    auto lines = console->finish();

    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THAT(logLines(lines, "ERROR",
                         "korvo_http_websockets.components.WebSocketException: Failed to read "
                         "scalar value of type \"ubyte\" from stream of type "
                         "\"InputStream!ubyte*\"."),
                SizeIs(1));
    EXPECT_THAT(
        logLines(lines, "DEBUG",
                 "Routine to monitor websocket connection " + conn->id.toString() + " has ended."),
        SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 0u);
}

TEST_F(UpgradedConnection, EndsTheConnectionWhenACallbackFails) {
    class Failing : public RecordingMessageHandler {
        // The override is private, which does not matter for a virtual call made through the base
        // class. It throws without recording the message, so the two events awaited below are
        // "established" and "closed".
        void onTextMessage(components::WebSocketTextMessage) override {
            throw std::runtime_error("callback failed");
        }
    };
    reconnect(std::make_shared<FeedInputStream>(), std::make_shared<Failing>());

    input->feed(clientFrame(1, "boom"));
    ASSERT_TRUE(app->waitForEvents(2));
    auto lines = console->finish();
    EXPECT_THAT(logLines(lines, "ERROR", "std.runtime_error: callback failed"), SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 0u);
}

TEST_F(UpgradedConnection, EndsAMessageThatGrowsPastTheLimit) {
    const std::string half(MAX_MESSAGE_LENGTH / 2, 'x');
    // The two halves add up to exactly 16777216 bytes and the single "!" makes it one more. No
    // frame is over the limit by itself, so the size has to be counted over the fragments of the
    // message.
    input->feed(clientFrame(2, half, false) + clientFrame(0, half, false) + clientFrame(0, "!"));
    ASSERT_TRUE(app->waitForEvents(2));
    auto lines = console->finish();
    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_THAT(
        logLines(lines, "ERROR", "Fragmented message is longer than the limit of 16777216 bytes."),
        SizeIs(1));
}

TEST_F(UpgradedConnection, RemovalByTheApplicationClosesOnce) {
    // Removal sends the closing frame, drops the table entry and reports the close, but the reader
    // goes on until the client answers. That is why the count is already 0 below while the streams
    // are released only after the client's closing frame.
    handler->removeConnection(conn);
    ASSERT_TRUE(app->waitForEvents(2));
    EXPECT_EQ(handler->connectionCount(), 0u);
    input->feed(clientFrame(8, "\x03\xE8"));
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    // Both calls repeat a close that has already happened. They must have no effect: the
    // expectations below allow one "closed" event and one closing frame in all.
    handler->removeConnection(conn);
    conn->close();

    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THROW(conn->sendTextMessage("too late"), components::WebSocketException);
}

// Holds its callbacks until the test lets them go.
class HoldingMessageHandler : public RecordingMessageHandler {
public:
    // The flag decides whether onConnectionEstablished is held. Text callbacks are held in either
    // case until `release()` has been called.
    explicit HoldingMessageHandler(bool holdEstablished)
        : holdEstablished(holdEstablished) {}

    void onConnectionEstablished(const std::shared_ptr<WebSocketConnection>& conn,
                                 const ServerHttpRequest& request) override {
        // Recording comes before holding, so a test that sees the event through `waitForEvents`
        // knows that the callback has begun and will stay in it until released.
        RecordingMessageHandler::onConnectionEstablished(conn, request);
        if (holdEstablished) {
            hold();
        }
    }
    void onTextMessage(components::WebSocketTextMessage msg) override {
        RecordingMessageHandler::onTextMessage(std::move(msg));
        hold();
    }

    void release() {
        // The flag is set under the mutex that the waiter holds while it checks the flag, so the
        // notification cannot fall between the check and the sleep. It stays set, and later
        // callbacks pass straight through.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex);
        // The time limit keeps a forgotten release from hanging the thread for good: the
        // expectation fails and the callback returns all the same.
        EXPECT_TRUE(changed.wait_for(lock, WAIT_LIMIT, [&] { return released; }));
    }

    const bool holdEstablished;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

// onConnectionClosed is the last callback: a close that comes while a message callback runs
// on the reader thread is reported there once the callback has returned, without the closing
// thread waiting for it, and the messages after it are not delivered.
TEST_F(UpgradedConnection, ACloseDuringAMessageCallbackIsReportedAfterIt) {
    // Kept under its own type because `app` points to the base class, which has no `release()`.
    auto holding = std::make_shared<HoldingMessageHandler>(false);
    reconnect(std::make_shared<FeedInputStream>(), holding);

    input->feed(clientFrame(1, "first"));
    ASSERT_TRUE(app->waitForEvents(2));
    // At this point the reader thread is inside the callback for "first". If removal waited for
    // that callback, this call would block until the hold timed out, since `release()` comes later
    // on this same thread.
    handler->removeConnection(conn);
    input->feed(clientFrame(1, "second") + clientFrame(9, "ping"));
    // The reader is still held, so neither the close nor "second" can have been reported yet,
    // whatever the scheduling.
    EXPECT_THAT(app->events(), ElementsAre("established", "text:first"));
    holding->release();
    ASSERT_TRUE(app->waitForEvents(3));
    // The reader has reported the close but still waits for the client's closing frame, and this
    // answer lets it end.
    input->feed(clientFrame(8, ""));
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));

    EXPECT_THAT(app->events(), ElementsAre("established", "text:first", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
}

// The same for onConnectionEstablished, which runs on the server's worker while the reader
// already reads: a client that closes at once is reported closed only after it.
TEST(WebSocketRequestHandler, ACloseDuringOnConnectionEstablishedIsReportedAfterIt) {
    auto app = std::make_shared<HoldingMessageHandler>(true);
    auto handler = std::make_shared<WebSocketRequestHandler>(app);
    auto input = std::make_shared<FeedInputStream>();
    auto output = std::make_shared<CollectingOutputStream>();
    // Fed before the upgrade, so the reader finds the closing frame with its first read and the
    // close falls into the time when onConnectionEstablished is held.
    input->feed(clientFrame(8, ""));
    // `handle` does not return while the callback is held, so it needs a thread of its own. The
    // lambda refers to locals of the test, which is sound because the thread is joined before they
    // go out of scope.
    std::thread worker([&] {
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, input);
        auto response = responseWith(output);
        handler->handle(request, response);
    });
    // Once onConnectionEstablished runs, the reader answers the client's closing frame, closes
    // the connection and ends, letting go of the input stream last: only the test and the
    // worker's request still hold it then.
    bool readerEnded =
        app->waitForEvents(1) && eventually([&] { return input.use_count() == 2; });
    // The connection has already left the table although the callback announcing it is still
    // running. What is put off is the report to the application.
    EXPECT_EQ(handler->connectionCount(), 0u);
    EXPECT_THAT(app->events(), ElementsAre("established"));
    app->release();
    worker.join();
    // Asserted after the join on purpose of order: a fatal failure returns from the test, and
    // destroying a thread that is still joinable would terminate the whole program.
    ASSERT_TRUE(readerEnded);
    // No wait is needed: the put-off close is reported on the worker before `handle` returns, so
    // it is in the list once the thread has been joined.
    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
}

// What happens when the application's onConnectionEstablished throws: the exception leaves
// handle (the server logs it and, the status being 101, keeps the socket), and the connection
// stays registered with its reader running.
TEST(WebSocketRequestHandler, AFailingOnConnectionEstablishedLeavesTheConnectionServed) {
    class Rejecting : public RecordingMessageHandler {
        void onConnectionEstablished(const std::shared_ptr<WebSocketConnection>& conn,
                                     const ServerHttpRequest& request) override {
            // The event is recorded before the throw, so `app->events()` starts with "established"
            // here as it does for a handler that succeeds.
            RecordingMessageHandler::onConnectionEstablished(conn, request);
            throw std::runtime_error("not welcome");
        }
    };
    logWebSocketLinesFrom(logvane::Level::DEBUG);
    auto app = std::make_shared<Rejecting>();
    auto handler = std::make_shared<WebSocketRequestHandler>(app);
    auto input = std::make_shared<FeedInputStream>();
    auto output = std::make_shared<CollectingOutputStream>();

    ConsoleCapture console;
    {
        // The request and response live in an inner block so that their shares of the streams are
        // dropped before the test waits for `input.use_count()` to reach 1.
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, input);
        auto response = responseWith(output);
        try {
            handler->handle(request, response);
            ADD_FAILURE() << "the exception did not leave handle";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not welcome");
        }
        EXPECT_EQ(response.status, HttpStatus::SWITCHING_PROTOCOLS);
    }
    EXPECT_EQ(handler->connectionCount(), 1u);
    input->feed(clientFrame(1, "still served") + clientFrame(9, "p"));
    ASSERT_TRUE(app->waitForEvents(2));
    // Pings are not reported to the application, so the pong has to be awaited on the output.
    // Otherwise the input could be finished before the ping was answered.
    ASSERT_TRUE(eventually([&] { return !output->written().empty(); }));
    input->finish();
    ASSERT_TRUE(eventually([&] { return input.use_count() == 1; }));
    auto lines = console.finish();

    EXPECT_THAT(app->events(), ElementsAre("established", "text:still served", "closed"));
    EXPECT_EQ(framesIn(output->written()),
              (std::vector<WebSocketFrame>{{true, 10, bytesOf("p")}, NORMAL_CLOSURE}));
    // The "Added" line is logged after onConnectionEstablished has returned, so the exception
    // skips it. The reader was started earlier, and its line is there.
    EXPECT_THAT(logLines(lines, "DEBUG", "Added websocket connection"), IsEmpty());
    EXPECT_THAT(logLines(lines, "DEBUG", "Started routine to monitor websocket connection"),
                SizeIs(1));
}

TEST(WebSocketRequestHandler, BroadcastsToEveryConnectionAndEndsOneWhoseFrameFails) {
    logWebSocketLinesFrom(logvane::Level::DEBUG);
    auto app = std::make_shared<RecordingMessageHandler>();
    auto handler = std::make_shared<WebSocketRequestHandler>(app);
    {
        ConsoleCapture console;
        // With an empty table a broadcast is no error and just logs the count 0.
        handler->broadcast("hello");
        auto lines = console.finish();
        EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 5-length text message to 0 clients."),
                    SizeIs(1));
    }

    std::vector<std::shared_ptr<FeedInputStream>> inputs;
    std::vector<std::shared_ptr<CollectingOutputStream>> outputs;
    for (int i = 0; i < 3; ++i) {
        // The last one shuts down as a socket does, which wakes its reader.
        inputs.push_back(i == 2 ? std::make_shared<ClosableFeedInputStream>()
                                : std::make_shared<FeedInputStream>());
        outputs.push_back(std::make_shared<CollectingOutputStream>());
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, inputs.back());
        auto response = responseWith(outputs.back());
        handler->handle(request, response);
        // Waiting for each connection in turn keeps the order of `inputs` and `outputs` in step
        // with the events, so `lastConnection()` below is the one at index 2.
        ASSERT_TRUE(app->waitForEvents(static_cast<std::size_t>(i + 1)));
    }
    auto failed = app->lastConnection();
    // From here on writes to the third client's stream fail. The broadcast has to catch that for
    // this client alone, as its caller gets no exception and the other two must still receive the
    // frame.
    outputs.back()->failWith(streams::primitives::StreamError("Broken pipe", -1));

    ConsoleCapture console;
    handler->broadcast("hello");
    // The failed frame has shut the connection down, and its reader takes it out of the table
    // and closes it.
    EXPECT_TRUE(eventually([&] { return app->closesOf(*failed) == 1; }));
    // Checked before the second broadcast, which must find two clients in the table for the counts
    // in the log and for the single warning below.
    EXPECT_EQ(handler->connectionCount(), 2u);
    handler->broadcast(Bytes{1, 2, 3});
    auto lines = console.finish();

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(framesIn(outputs[i]->written()),
                  (std::vector<WebSocketFrame>{{true, 1, bytesOf("hello")}, {true, 2, {1, 2, 3}}}));
    }
    EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 5-length text message to 3 clients."),
                SizeIs(1));
    EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 3 bytes of binary data to 2 clients."),
                SizeIs(1));
    // The short prefix matches a failure for any client, so one line over both broadcasts means
    // that the second one no longer tried the failed connection.
    EXPECT_THAT(logLines(lines, "WARN", "Failed to broadcast to client "), SizeIs(1));
    EXPECT_THAT(
        logLines(lines, "WARN",
                 "Failed to broadcast to client " + failed->id.toString() + ": Broken pipe"),
        SizeIs(1));
    EXPECT_THROW(failed->sendTextMessage("after"), components::WebSocketException);

    // One at a time: each reader logs its end with the exception's stack.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i]->finish();
        EXPECT_TRUE(eventually([&] { return inputs[i].use_count() == 1; }));
    }
    EXPECT_EQ(handler->connectionCount(), 0u);
    // The readers of the other two have ended in the meantime. The failed connection must not have
    // been reported a second time along the way.
    EXPECT_EQ(app->closesOf(*failed), 1);
}

// The case of a client that stops reading, over real sockets: three 8 MiB broadcasts wait for
// it once, for the frame's time-out, then it is ended (shut down, out of the table, reported
// once) while the other clients receive every message whole and in order. (The time-out leaves
// a reading client of a sanitizer build time enough for a whole frame.)
TEST(WebSocketRequestHandler, AClientThatStopsReadingIsEndedOnceWhileTheOthersReceiveAll) {
    auto app = std::make_shared<RecordingMessageHandler>();
    // The short send limit decides how long the first broadcast is held up by the stalled client.
    // The default limits would apply to any field left out here.
    auto handler = std::make_shared<WebSocketRequestHandler>(
        app, WebSocketTimeLimits{.frameSendTimeout = 1s, .closeHandshakeTimeout = 1s});
    std::vector<std::unique_ptr<SocketStreams>> clients;
    std::vector<std::shared_ptr<WebSocketConnection>> conns;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<SocketStreams>());
        {
            // An inner block again, so that the request and response no longer hold the streams
            // when `handOver()` is called. The descriptors are expected to expire at the end of
            // the test, which leaves no room for a forgotten owner.
            auto request =
                requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, clients.back()->input);
            auto response = responseWith(clients.back()->output);
            handler->handle(request, response);
        }
        ASSERT_TRUE(app->waitForEvents(static_cast<std::size_t>(i + 1)));
        conns.push_back(app->lastConnection());
        clients.back()->handOver();
    }
    // Client 0 never reads; the others read until the server ends their connection.
    std::vector<std::future<Bytes>> readers;
    for (int i = 1; i < 3; ++i) {
        // `std::launch::async` is essential: a deferred task would start reading only at `get()`,
        // and these clients would stall just like client 0. The capture binds to the client object
        // itself, so the changing loop index does not matter to the thread.
        readers.push_back(std::async(std::launch::async, [&client = *clients[i]] {
            bool ended = false;
            Bytes received = client.readUntilEnd(ended);
            EXPECT_TRUE(ended);
            return received;
        }));
    }
    std::vector<std::string> messages;
    for (char c : {'a', 'b', 'c'}) {
        // One letter per message makes a mixed-up order visible, and 8 MiB is more than the socket
        // takes in while nobody reads, so the send to client 0 has to wait.
        messages.emplace_back(8 * 1024 * 1024, c);
    }

    logWebSocketLinesFrom(logvane::Level::DEBUG);
    ConsoleCapture console;
    for (const std::string& message : messages) {
        handler->broadcast(message);
    }
    EXPECT_TRUE(eventually([&] { return app->closesOf(*conns[0]) == 1; }));
    EXPECT_EQ(handler->connectionCount(), 2u);
    for (int i = 1; i < 3; ++i) {
        ::shutdown(clients[i]->pair.peer, SHUT_WR); // they go away in turn
    }
    std::vector<Bytes> received;
    for (auto& reader : readers) {
        received.push_back(reader.get());
    }
    bool stalledEnded = false;
    // Client 0 reads for the first time here, after it has been ended. It gets what had been
    // buffered for it and then the end of the stream.
    Bytes stalledGot = clients[0]->readUntilEnd(stalledEnded);
    for (auto& client : clients) {
        // `conns` still holds the connection objects, so this shows that an ended connection lets
        // go of its socket without being destroyed itself.
        EXPECT_TRUE(eventually([&] { return client->descriptor.expired(); }));
    }
    auto lines = console.finish();

    for (const Bytes& wire : received) {
        auto frames = framesIn(wire);
        ASSERT_EQ(frames.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two payloads of 8 MiB
            // each.
            EXPECT_TRUE(frames[i] == (WebSocketFrame{true, 1, bytesOf(messages[i])}));
        }
        EXPECT_EQ(frames[3], NORMAL_CLOSURE);
    }
    EXPECT_TRUE(stalledEnded) << "the stalled client's socket was shut down";
    EXPECT_LT(stalledGot.size(), messages[0].size()) << "its first frame was cut off";
    EXPECT_EQ(app->closesOf(*conns[0]), 1);
    // Only the first broadcast waited for it: the later ones found it ended (or gone) at once.
    std::string stalledId = conns[0]->id.toString();
    auto warnings = logLines(lines, "WARN", "Failed to broadcast to client " + stalledId + ": ");
    ASSERT_FALSE(warnings.empty());
    // The first failure must be the send that ran out of time, not a refusal because the
    // connection had already ended.
    EXPECT_THAT(warnings.front(), ::testing::Not(HasSubstr("has ended")));
    // How many warnings follow depends on timing. A later broadcast logs one if it still finds the
    // ended connection in the table and none if the reader has removed it, so there are one to
    // three in all.
    for (std::size_t i = 1; i < warnings.size(); ++i) {
        EXPECT_THAT(warnings[i], HasSubstr("The websocket connection " + stalledId +
                                           " has ended."));
    }
    EXPECT_THAT(logLines(lines, "WARN", "Failed to broadcast to client "),
                SizeIs(warnings.size()));
    EXPECT_THROW(conns[0]->sendTextMessage("after"), components::WebSocketException);
}

// After the server's closing frame the client has its time to answer: the answer ends the
// socket at once, silence ends it when the time is up. Either way nothing but the closing frame
// reaches the client, nothing it sends meanwhile is acted on, and the reader ends and lets the
// descriptor go.
TEST(WebSocketRequestHandler, TheClosingHandshakeEndsOnTheAnswerOrWhenTheClientsTimeIsUp) {
    // With 60 s allowed, an end that comes early has to be due to the client's answer. With 300 ms
    // and no answer, only the time limit is left to end the socket.
    const struct {
        const char* name;
        bool answers;
        std::chrono::milliseconds closeHandshakeTimeout;
    } cases[] = {{"answers", true, 60s}, {"silent", false, 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = std::make_shared<RecordingMessageHandler>();
        auto handler = std::make_shared<WebSocketRequestHandler>(
            app, WebSocketTimeLimits{.closeHandshakeTimeout = c.closeHandshakeTimeout});
        SocketStreams client;
        {
            auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, client.input);
            auto response = responseWith(client.output);
            handler->handle(request, response);
        }
        ASSERT_TRUE(app->waitForEvents(1));
        auto conn = app->lastConnection();
        client.handOver();

        // Taken before the removal, so the measured time includes the server's whole waiting
        // period and cannot come out shorter than the limit.
        auto started = std::chrono::steady_clock::now();
        handler->removeConnection(conn);
        // The text and the ping arrive after the server has begun to close. A pong would show up
        // in `wire` and a delivered message in `app->events()`, and both are checked below.
        client.pair.sendFromPeer(clientFrame(1, "late") + clientFrame(9, "ping") +
                                 (c.answers ? clientFrame(8, "\x03\xE8") : ""));
        bool ended = false;
        Bytes wire = client.readUntilEnd(ended);
        auto took = std::chrono::steady_clock::now() - started;

        EXPECT_TRUE(ended);
        EXPECT_EQ(framesIn(wire), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
        // Only the lower bound is checked, since an upper one would depend on how busy the machine
        // is.
        if (!c.answers) {
            EXPECT_GE(took, c.closeHandshakeTimeout);
        }
        EXPECT_TRUE(eventually([&] { return client.descriptor.expired(); }))
            << "the reader did not end and let the socket go";
        EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
        EXPECT_EQ(handler->connectionCount(), 0u);
        EXPECT_THROW(conn->sendTextMessage("after"), components::WebSocketException);
    }
}

} // namespace
} // namespace korvo_http_websockets::handler
