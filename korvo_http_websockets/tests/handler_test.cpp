// Included first: the header must compile on its own.
#include "korvo_http_websockets/handler.hpp"

#include "korvo_http_websockets/tests/test_support.hpp"
#include "streams/tests/test_streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace korvo_http_websockets::handler {
namespace {

using namespace korvo_http_websockets::testing;
using frame::WebSocketFrame;
using korvo_http_primitives::response::HttpStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Headers = std::unordered_map<std::string, std::vector<std::string>>;

const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A frame as a client sends it: masked, with the length in its shortest form.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool finalFragment = true) {
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string wire;
    wire += static_cast<char>(finalFragment ? opcode | 0x80 : opcode);
    if (payload.size() < 126) {
        wire += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        wire += static_cast<char>(0x80 | 126);
        wire += static_cast<char>(payload.size() >> 8);
        wire += static_cast<char>(payload.size() & 0xFF);
    } else {
        wire += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            wire += static_cast<char>((payload.size() >> shift) & 0xFF);
        }
    }
    wire.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        wire += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return wire;
}

std::vector<WebSocketFrame> framesIn(const Bytes& wire) {
    streams::testing::ScriptedInputStream scripted({std::string(wire.begin(), wire.end())});
    auto input = streams::interfaces::inputStreamObjectFor(&scripted);
    std::vector<WebSocketFrame> frames;
    while (!scripted.unread().empty()) {
        frames.push_back(frame::receiveWebSocketFrame(*input));
    }
    return frames;
}

const WebSocketFrame NORMAL_CLOSURE{true, 8, {0x03, 0xE8}};

korvo_http_primitives::request::ServerHttpRequest
requestWith(std::string method, Headers headers,
            std::shared_ptr<streams::interfaces::InputStream> input = nullptr) {
    return {.method = std::move(method), .headers = std::move(headers), .inputStream = input};
}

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

    void TearDown() override {
        input->finish();
        EXPECT_TRUE(eventually([&] { return connectionEnded(); }));
    }

    void upgrade() {
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, input);
        auto response = responseWith(output);
        handler->handle(request, response);
        ASSERT_TRUE(app->waitForEvents(1));
        conn = app->lastConnection();
    }

    // The reader has stopped and the connection has let go of both streams.
    bool connectionEnded() { return input.use_count() == 1 && output.use_count() == 1; }

    std::shared_ptr<RecordingMessageHandler> app = std::make_shared<RecordingMessageHandler>();
    std::shared_ptr<WebSocketRequestHandler> handler =
        std::make_shared<WebSocketRequestHandler>(app);
    std::shared_ptr<FeedInputStream> input = std::make_shared<FeedInputStream>();
    std::shared_ptr<CollectingOutputStream> output = std::make_shared<CollectingOutputStream>();
    std::shared_ptr<WebSocketConnection> conn;
    std::optional<ConsoleCapture> console;
};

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

        ConsoleCapture console;
        handler->handle(request, response);
        auto lines = console.finish();

        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.getAll("Content-Type"), std::vector<std::string>{"text/plain"});
        EXPECT_EQ(response.headers.getAll("Content-Length"),
                  std::vector<std::string>{std::to_string(c.body.size())});
        EXPECT_EQ(output->written(), bytesOf(c.body));
        EXPECT_THAT(logLines(lines, "WARN", c.warning), SizeIs(1));
        EXPECT_EQ(handler->connectionCount(), 0u);
    }
}

TEST(SendSwitchingProtocolsResponse, AnswersWithTheAcceptValueOfTheFirstKey) {
    const Headers cases[] = {
        {{"Sec-WebSocket-Key", {RFC_KEY, "second"}}},
        {{"sec-websocket-key", {RFC_KEY}}},
        {{"Sec-WebSocket-Key", {RFC_KEY}}, {"sec-websocket-key", {"other spelling"}}},
    };
    for (const Headers& headers : cases) {
        SCOPED_TRACE(::testing::PrintToString(headers));
        auto response = responseWith(std::make_shared<CollectingOutputStream>());
        sendSwitchingProtocolsResponse(requestWith("GET", headers), response);
        EXPECT_EQ(response.status, HttpStatus::SWITCHING_PROTOCOLS);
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
    input->feed(clientFrame(1, "Hel", false) + clientFrame(0, "l", false) + clientFrame(0, "o") +
                clientFrame(2, "\x01\x02"));
    ASSERT_TRUE(app->waitForEvents(3));
    EXPECT_THAT(app->events(), ElementsAre("established", "text:Hello", "binary:\x01\x02"));
    EXPECT_THAT(output->written(), IsEmpty());
}

TEST_F(UpgradedConnection, AnswersPingsIgnoresPongsAndEndsOnTheClientsClosingFrame) {
    input->feed(clientFrame(9, "abc") + clientFrame(10, "unasked") + clientFrame(9, "") +
                clientFrame(8, "\x03\xE8"));
    ASSERT_TRUE(app->waitForEvents(2));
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
    ASSERT_TRUE(app->waitForEvents(2));
    // The client answers the closing frame with its own, which closes nothing twice.
    input->feed(clientFrame(8, ""));
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    auto lines = console->finish();

    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THAT(logLines(lines, "WARN",
                         "Received invalid websocket frame opcode PING when expecting a "
                         "CONTINUATION frame."),
                SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 0u);
}

TEST_F(UpgradedConnection, EndsTheConnectionWhenTheClientGoesAwayWithoutClosing) {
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
        void onTextMessage(components::WebSocketTextMessage) override {
            throw std::runtime_error("callback failed");
        }
    };
    app = std::make_shared<Failing>();
    handler = std::make_shared<WebSocketRequestHandler>(app);
    input->finish(); // ends the connection of SetUp
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    input = std::make_shared<FeedInputStream>();
    output = std::make_shared<CollectingOutputStream>();
    upgrade();

    input->feed(clientFrame(1, "boom"));
    ASSERT_TRUE(app->waitForEvents(2));
    auto lines = console->finish();
    EXPECT_THAT(logLines(lines, "ERROR", "std.runtime_error: callback failed"), SizeIs(1));
    EXPECT_EQ(handler->connectionCount(), 0u);
}

TEST_F(UpgradedConnection, EndsAMessageThatGrowsPastTheLimit) {
    const std::string half(MAX_MESSAGE_LENGTH / 2, 'x');
    input->feed(clientFrame(2, half, false) + clientFrame(0, half, false) + clientFrame(0, "!"));
    ASSERT_TRUE(app->waitForEvents(2));
    auto lines = console->finish();
    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_THAT(
        logLines(lines, "ERROR", "Fragmented message is longer than the limit of 16777216 bytes."),
        SizeIs(1));
}

TEST_F(UpgradedConnection, RemovalByTheApplicationClosesOnce) {
    handler->removeConnection(conn);
    ASSERT_TRUE(app->waitForEvents(2));
    EXPECT_EQ(handler->connectionCount(), 0u);
    input->feed(clientFrame(8, "\x03\xE8"));
    ASSERT_TRUE(eventually([&] { return connectionEnded(); }));
    handler->removeConnection(conn);
    conn->close();

    EXPECT_THAT(app->events(), ElementsAre("established", "closed"));
    EXPECT_EQ(framesIn(output->written()), std::vector<WebSocketFrame>{NORMAL_CLOSURE});
    EXPECT_THROW(conn->sendTextMessage("too late"), components::WebSocketException);
}

TEST(WebSocketRequestHandler, BroadcastsToEveryConnectionAndSkipsOneThatFails) {
    logWebSocketLinesFrom(logvane::Level::DEBUG);
    auto app = std::make_shared<RecordingMessageHandler>();
    auto handler = std::make_shared<WebSocketRequestHandler>(app);
    {
        ConsoleCapture console;
        handler->broadcast("hello");
        auto lines = console.finish();
        EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 5-length text message to 0 clients."),
                    SizeIs(1));
    }

    std::vector<std::shared_ptr<FeedInputStream>> inputs;
    std::vector<std::shared_ptr<CollectingOutputStream>> outputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(std::make_shared<FeedInputStream>());
        outputs.push_back(std::make_shared<CollectingOutputStream>());
        auto request = requestWith("GET", {{"Sec-WebSocket-Key", {RFC_KEY}}}, inputs.back());
        auto response = responseWith(outputs.back());
        handler->handle(request, response);
        ASSERT_TRUE(app->waitForEvents(static_cast<std::size_t>(i + 1)));
    }
    auto failed = app->lastConnection();
    outputs.back()->failWith(streams::primitives::StreamError("Broken pipe", -1));

    ConsoleCapture console;
    handler->broadcast("hello");
    handler->broadcast(Bytes{1, 2, 3});
    auto lines = console.finish();

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(framesIn(outputs[i]->written()),
                  (std::vector<WebSocketFrame>{{true, 1, bytesOf("hello")}, {true, 2, {1, 2, 3}}}));
    }
    EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 5-length text message to 3 clients."),
                SizeIs(1));
    EXPECT_THAT(logLines(lines, "DEBUG", "Broadcasting 3 bytes of binary data to 3 clients."),
                SizeIs(1));
    EXPECT_THAT(
        logLines(lines, "WARN",
                 "Failed to broadcast to client " + failed->id.toString() + ": Broken pipe"),
        SizeIs(2));
    EXPECT_EQ(handler->connectionCount(), 3u) << "a failed send does not remove its connection";

    // One at a time: each reader logs its end with the exception's stack.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i]->finish();
        EXPECT_TRUE(eventually([&] { return inputs[i].use_count() == 1; }));
    }
    EXPECT_EQ(handler->connectionCount(), 0u);
}

} // namespace
} // namespace korvo_http_websockets::handler
