// Included first: the header must compile on its own.
#include "korvo_http_websockets/connection.hpp"

#include "korvo_http_websockets/tests/test_support.hpp"
#include "streams/tests/test_streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <condition_variable>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace korvo_http_websockets::connection {
namespace {

using namespace korvo_http_websockets::testing;
using frame::WebSocketCloseStatusCode;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A final connection-close frame: 0x88 is the FIN bit 0x80 plus opcode 8, 0x02 is the payload
// length with the mask bit clear, and 0x03 0xE8 is status code 1000 in network byte order, 3 * 256
// + 232.
const Bytes NORMAL_CLOSURE_FRAME{0x88, 0x02, 0x03, 0xE8};

// Streams that tell a shared journal when they are written to or closed.
class JournalingStreams {
public:
    // Implements both interfaces, so that a connection holding it finds a stream it can close. It
    // keeps a reference to the journal, which therefore has to outlive the connection and its
    // streams.
    class Input : public streams::interfaces::InputStream,
                  public streams::interfaces::ClosableStream {
    public:
        explicit Input(std::vector<std::string>& journal)
            : journal(journal) {}
        streams::utils::CountResult readFromStream(std::span<std::uint8_t>) override {
            return std::uint32_t{0};
        }
        // Answers with an error on purpose: the test expects the output stream to be closed and
        // the handler told after this one, so a failing close must neither throw out of `close`
        // nor cut its remaining steps short.
        streams::utils::OptionalError closeStream() override {
            journal.push_back("input closed");
            return streams::primitives::StreamError("closing fails, and nobody minds", 7);
        }
        std::vector<std::string>& journal;
    };

    class Output : public streams::interfaces::OutputStream,
                   public streams::interfaces::ClosableStream {
    public:
        explicit Output(std::vector<std::string>& journal)
            : journal(journal) {}
        // Notes the size of each write rather than its bytes, which lets the journal show how a
        // frame is split up as well as where it stands among the closing steps.
        streams::utils::CountResult writeToStream(std::span<const std::uint8_t> bytes) override {
            journal.push_back("wrote " + std::to_string(bytes.size()));
            return static_cast<std::uint32_t>(bytes.size());
        }
        streams::utils::OptionalError closeStream() override {
            journal.push_back("output closed");
            return {};
        }
        std::vector<std::string>& journal;
    };

    class Handler : public components::WebSocketMessageHandler {
    public:
        explicit Handler(std::vector<std::string>& journal)
            : journal(journal) {}
        // Shares the journal with both streams, so the order of the callback relative to the
        // stream operations can be checked in a single list.
        void onConnectionClosed(const std::shared_ptr<WebSocketConnection>&) override {
            journal.push_back("onConnectionClosed");
        }
        std::vector<std::string>& journal;
    };
};

// Builds a connection whose input is not closable and whose time limits are the defaults. The
// default handler is evaluated anew on each call, so two connections made without one do not share
// a recording.
std::shared_ptr<WebSocketConnection>
connectionOver(std::shared_ptr<streams::interfaces::OutputStream> output,
               std::shared_ptr<components::WebSocketMessageHandler> handler =
                   std::make_shared<RecordingMessageHandler>()) {
    return std::make_shared<WebSocketConnection>(
        std::move(handler), nullptr, std::make_shared<FeedInputStream>(), std::move(output));
}

TEST(Uuid, DrawsDistinctVersion4IdsInTheUsualTextForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string text = Uuid::randomV4().toString();
        SCOPED_TRACE(text);
        // An assertion, not an expectation, because the fixed positions 14 and 19 are indexed
        // below and a shorter text would be read out of range.
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t at = 0; at < text.size(); ++at) {
            char c = text[at];
            // The 32 hex digits stand in groups of 8, 4, 4, 4 and 12, which puts the four hyphens
            // at 8, 13, 18 and 23 and makes 36 characters. Upper-case digits are refused by the
            // other branch.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(c, '-');
            } else {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
            }
        }
        // Position 14 is the first digit of the third group and holds the version. Position 19
        // opens the fourth group; its top two bits are the variant, binary 10, which leaves only
        // the digits 8, 9, a and b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
        seen.insert(text);
    }
    // A set drops duplicates, so any repeated id makes it smaller than the number of draws. With
    // 122 random bits an id, a chance repeat among 200 is out of the question.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(WebSocketConnection, SendsEachMessageAsOneFinalFrame) {
    auto output = std::make_shared<CollectingOutputStream>();
    auto conn = connectionOver(output);
    // An empty message is not skipped: it goes out as the two header bytes 0x81 0x00 with no
    // payload.
    conn->sendTextMessage("");
    conn->sendTextMessage("hi");
    conn->sendBinaryMessage(Bytes{1, 2});
    conn->sendCloseMessage(WebSocketCloseStatusCode::NORMAL_CLOSURE, "bye");
    // The four frames start with 0x81 (final text, twice), 0x82 (final binary) and 0x88 (final
    // close). The closing frame's length is 5 because the two bytes of the status code count as
    // payload in front of the three of "bye".
    EXPECT_EQ(output->written(), (Bytes{0x81, 0x00, 0x81, 0x02, 'h', 'i', 0x82, 0x02, 1, 2, 0x88,
                                        0x05, 0x03, 0xE8, 'b', 'y', 'e'}));
    // Even a second connection over the same output stream gets an id of its own. The handler's
    // table is keyed by id, so equal ids would make one connection replace another.
    EXPECT_NE(conn->id, connectionOver(output)->id);
}

TEST(WebSocketConnection, CloseSendsTheClosingFrameThenClosesClosableStreamsThenReports) {
    std::vector<std::string> journal;
    auto conn = std::make_shared<WebSocketConnection>(
        std::make_shared<JournalingStreams::Handler>(journal), nullptr,
        std::make_shared<JournalingStreams::Input>(journal),
        std::make_shared<JournalingStreams::Output>(journal));
    conn->close();
    EXPECT_THAT(journal,
                ElementsAre("wrote 4", "input closed", "output closed", "onConnectionClosed"));

    journal.clear();
    conn->close();
    EXPECT_THAT(journal, ElementsAre()) << "a second close sends and reports nothing";
}

// Neither stream here offers `ClosableStream`, so `close` has nothing to shut and must still send
// its frame and report the end. The count of 2 is the local pointer plus the connection's own:
// closing does not make the connection let go of its stream.
TEST(WebSocketConnection, CloseLeavesStreamsThatCannotBeClosedOpen) {
    auto output = std::make_shared<CollectingOutputStream>();
    auto handler = std::make_shared<RecordingMessageHandler>();
    auto conn = connectionOver(output, handler);
    conn->close();
    EXPECT_EQ(output->written(), NORMAL_CLOSURE_FRAME);
    EXPECT_THAT(handler->events(), ElementsAre("closed"));
    EXPECT_EQ(output.use_count(), 2) << "the connection still holds its stream";
}

// RFC 6455 forbids any frame after the closing frame, however it went out.
TEST(WebSocketConnection, NoFrameFollowsTheClosingFrame) {
    // The two ways a closing frame can leave: `close`, which also reports to the handler, and
    // `sendCloseMessage`, which sends the frame and leaves the connection for a later `close` to
    // finish.
    const struct {
        const char* name;
        std::function<void(WebSocketConnection&)> closeIt;
        Bytes closingFrame;
    } cases[] = {
        {"close", [](WebSocketConnection& conn) { conn.close(); }, NORMAL_CLOSURE_FRAME},
        {"sendCloseMessage",
         [](WebSocketConnection& conn) {
             conn.sendCloseMessage(WebSocketCloseStatusCode::NORMAL_CLOSURE, "bye");
         },
         {0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_shared<CollectingOutputStream>();
        auto handler = std::make_shared<RecordingMessageHandler>();
        auto conn = connectionOver(output, handler);
        c.closeIt(*conn);
        // The text carries the connection's id, which is drawn at random, so the expected message
        // has to be built afresh for each case.
        const std::string ended = "The websocket connection " + conn->id.toString() + " has ended.";
        // Each kind of send is tried, a second closing frame among them. Comparing the message,
        // not just the exception type, tells a refusal because the connection has ended from a
        // failed write, which throws the same type.
        for (const auto& send : std::vector<std::function<void()>>{
                 [&] { conn->sendTextMessage("after"); },
                 [&] { conn->sendBinaryMessage(Bytes{1}); },
                 [&] { conn->sendCloseMessage(WebSocketCloseStatusCode::NORMAL_CLOSURE, ""); }}) {
            try {
                send();
                ADD_FAILURE() << "a frame was sent after the closing frame";
            } catch (const components::WebSocketException& e) {
                EXPECT_EQ(e.message(), ended);
            }
        }
        conn->close(); // after the application's own closing frame: reports, sends nothing
        EXPECT_EQ(output->written(), c.closingFrame);
        // In both cases the handler hears of the end exactly once: in the first from `closeIt`,
        // with the `close` just above adding nothing, and in the second from the `close` just
        // above.
        EXPECT_THAT(handler->events(), ElementsAre("closed"));
    }
}

// After a frame that broke off part way the client stands inside a frame: the connection
// is over. A frame refused before its first byte leaves it as it was.
TEST(WebSocketConnection, AFrameThatFailsPartWayEndsTheConnection) {
    // Takes `accepted` writes whole, then answers the next one with `failure`.
    class BreakingOutputStream : public CollectingOutputStream {
    public:
        BreakingOutputStream(int accepted, std::optional<streams::primitives::StreamError> failure)
            : accepted(accepted)
            , failure(std::move(failure)) {}
        streams::utils::CountResult writeToStream(std::span<const std::uint8_t> bytes) override {
            if (accepted-- > 0) {
                return CollectingOutputStream::writeToStream(bytes);
            }
            if (failure) {
                return *failure;
            }
            // A short count, as a send that ran out of time reports it.
            return CollectingOutputStream::writeToStream(bytes.first(bytes.size() / 2));
        }

    private:
        int accepted;
        std::optional<streams::primitives::StreamError> failure;
    };
    const struct {
        const char* name;
        int accepted;
        std::optional<streams::primitives::StreamError> failure;
        std::string message;
    } cases[] = {
        {"first frame fails", 0, streams::primitives::StreamError("Socket error: Broken pipe", -1),
         "Socket error: Broken pipe"},
        {"first frame cut short", 0, std::nullopt, "Wrote 1 bytes instead of expected 4."},
        {"second frame fails", 1, streams::primitives::StreamError("Socket error: Broken pipe", -1),
         "Socket error: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = std::make_shared<ClosableFeedInputStream>();
        auto output = std::make_shared<BreakingOutputStream>(c.accepted, c.failure);
        auto conn = std::make_shared<WebSocketConnection>(
            std::make_shared<RecordingMessageHandler>(), nullptr, input, output);
        try {
            for (int frame = 0; frame <= c.accepted; ++frame) {
                conn->sendTextMessage("four");
            }
            ADD_FAILURE() << "the broken frame did not throw";
        } catch (const components::WebSocketException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(input->closes.load(), 1) << "the socket is shut down";
        EXPECT_THROW(conn->sendTextMessage("more"), components::WebSocketException);
    }

    auto input = std::make_shared<ClosableFeedInputStream>();
    auto output = std::make_shared<CollectingOutputStream>();
    auto conn = std::make_shared<WebSocketConnection>(std::make_shared<RecordingMessageHandler>(),
                                                      nullptr, input, output);
    EXPECT_THROW(conn->sendCloseMessage(WebSocketCloseStatusCode::NORMAL_CLOSURE,
                                        std::string(124, 'x')),
                 components::WebSocketException);
    conn->sendTextMessage("hi");
    EXPECT_EQ(output->written(), (Bytes{0x81, 0x02, 'h', 'i'}));
    EXPECT_EQ(input->closes.load(), 0);
}

// The time-out bounds the whole frame: a client that takes a little of every write, so that
// no single write ever waits long, is still cut off once the frame's time is up.
TEST(WebSocketConnection, AFrameThatRunsOutOfTimeShutsTheConnectionDown) {
    // The mutex guards `shut` and `taken`, since the close comes from another thread while the
    // sender is inside its write. The streams hold references to this struct, so it is declared
    // before the connection in order to outlive it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool shut = false;
        std::size_t taken = 0;
    };
    // Closing it shuts down the "socket" that both streams share, as closing a socket does.
    class Input : public FeedInputStream, public streams::interfaces::ClosableStream {
    public:
        explicit Input(Shared& shared)
            : shared(shared) {}
        // Can take the mutex even while a write is in progress, because the writer gives it up
        // during each wait. The notification ends that wait at once instead of after the rest of
        // its 10 ms.
        streams::utils::OptionalError closeStream() override {
            std::lock_guard lock(shared.mutex);
            shared.shut = true;
            shared.changed.notify_all();
            return {};
        }
        Shared& shared;
    };
    // Takes 64 bytes every 10 ms of one write until it has taken all or the socket is shut
    // down, then reports what it took.
    class TricklingOutput : public streams::interfaces::OutputStream {
    public:
        explicit TricklingOutput(Shared& shared)
            : shared(shared) {}
        streams::utils::CountResult writeToStream(std::span<const std::uint8_t> bytes) override {
            std::unique_lock lock(shared.mutex);
            std::size_t taken = 0;
            while (taken < bytes.size()) {
                // The wait is true only when the socket has been shut; running into the 10 ms
                // means that the client took another portion. The flag is tested before waiting,
                // so a write begun after the shutdown returns 0 at once.
                if (shared.changed.wait_for(lock, 10ms, [&] { return shared.shut; })) {
                    break;
                }
                taken += std::min<std::size_t>(64, bytes.size() - taken);
            }
            shared.taken += taken;
            return static_cast<std::uint32_t>(taken);
        }
        Shared& shared;
    };
    Shared shared;
    auto app = std::make_shared<RecordingMessageHandler>();
    auto conn = std::make_shared<WebSocketConnection>(
        app, nullptr, std::make_shared<Input>(shared), std::make_shared<TricklingOutput>(shared),
        WebSocketTimeLimits{.frameSendTimeout = 200ms});

    // 100,000 bytes at 6,400 a second would take 15 seconds.
    auto started = std::chrono::steady_clock::now();
    // At 64 bytes every 10 ms, 200 ms let only about 1,300 bytes through. No single wait in the
    // stream comes near the limit, so only a deadline for the frame as a whole can end this send.
    EXPECT_THROW(conn->sendBinaryMessage(Bytes(100'000, 'x')), components::WebSocketException);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the send was not cut off early. The upper bound is the generous
    // limit of the test support, since a loaded machine may wake the threads late.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, WAIT_LIMIT);
    {
        std::lock_guard lock(shared.mutex);
        EXPECT_TRUE(shared.shut);
        EXPECT_LT(shared.taken, 100'000u);
    }
    // Timing out ends the connection just as a failed write does: the next send is refused with
    // the message for an ended connection and does not wait for another time-out.
    try {
        conn->sendTextMessage("after");
        ADD_FAILURE() << "a frame was sent after the connection ended";
    } catch (const components::WebSocketException& e) {
        EXPECT_EQ(e.message(), "The websocket connection " + conn->id.toString() + " has ended.");
    }
    EXPECT_THAT(app->events(), ElementsAre()) << "the reader, not the send, reports the end";
}

// A connection whose earlier frames went out in time is still timed when a later one stalls,
// also once no deadline anywhere has been armed for a while and the watcher has gone idle.
TEST(WebSocketConnection, AFrameThatStallsAfterQuietTimeIsStillCutOff) {
    // Takes the first frame, "hi", whole; a later write blocks until the socket is shut down.
    class StallingOutput : public CollectingOutputStream {
    public:
        explicit StallingOutput(const ClosableFeedInputStream& input)
            : input(input) {}
        streams::utils::CountResult writeToStream(std::span<const std::uint8_t> bytes) override {
            // The "hi" frame is 4 bytes, 0x81 0x02 'h' 'i', written in three pieces that find 0, 1
            // and 2 bytes there before them. Seeing 4 therefore means that the first frame is
            // complete and this write belongs to the second.
            if (written().size() >= 4) {
                // Only the connection's own shutdown of the input releases this write. The wait is
                // bounded, so a missing shutdown shows as a failed expectation instead of a
                // hanging test.
                EXPECT_TRUE(eventually([&] { return input.closes.load() > 0; }));
                return streams::primitives::StreamError("Socket error: Broken pipe", -1);
            }
            return CollectingOutputStream::writeToStream(bytes);
        }

    private:
        const ClosableFeedInputStream& input;
    };
    auto input = std::make_shared<ClosableFeedInputStream>();
    auto conn = std::make_shared<WebSocketConnection>(
        std::make_shared<RecordingMessageHandler>(), nullptr, input,
        std::make_shared<StallingOutput>(*input), WebSocketTimeLimits{.frameSendTimeout = 200ms});
    conn->sendTextMessage("hi");
    std::this_thread::sleep_for(300ms); // long enough for the watcher to go idle
    EXPECT_THROW(conn->sendTextMessage("stalls"), components::WebSocketException);
    EXPECT_EQ(input->closes.load(), 1) << "the socket is shut down";
}

TEST(WebSocketConnection, CloseLogsAFailedClosingFrameAndStillReports) {
    auto output = std::make_shared<CollectingOutputStream>();
    output->failWith(streams::primitives::StreamError("Broken pipe", -1));
    auto handler = std::make_shared<RecordingMessageHandler>();
    auto conn = connectionOver(output, handler);

    // Capturing starts before the close, so that the warning it logs falls within the captured
    // lines.
    ConsoleCapture console;
    conn->close();
    auto lines = console.finish();

    // The expected text includes the connection's id, so warnings about other connections cannot
    // be counted by mistake.
    auto warnings =
        logLines(lines, "WARN",
                 "Failed to send a CLOSE message when closing connection " + conn->id.toString());
    EXPECT_EQ(warnings.size(), 1u);
    // The exception is attached: its class and message follow on the next line.
    auto attached = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("korvo_http_websockets.components.WebSocketException") !=
               std::string::npos;
    });
    ASSERT_NE(attached, lines.end());
    EXPECT_THAT(*attached, HasSubstr("Broken pipe"));
    // The failed frame is logged and swallowed, and the handler is still told; otherwise an
    // application would go on holding a connection that is gone.
    EXPECT_THAT(handler->events(), ElementsAre("closed"));
}

TEST(WebSocketConnection, CloseStopsAtAnyOtherFailureOfTheClosingFrame) {
    class Failing : public WebSocketConnection {
    public:
        using WebSocketConnection::WebSocketConnection;
        // Takes effect because `close` sends its frame through this virtual method. The exception
        // is deliberately not a `WebSocketException`, the one type the previous test shows being
        // logged and swallowed.
        void sendCloseMessage(WebSocketCloseStatusCode, std::string_view) override {
            throw std::runtime_error("not a frame failure");
        }
    };
    auto handler = std::make_shared<RecordingMessageHandler>();
    auto conn = std::make_shared<Failing>(handler, nullptr, std::make_shared<FeedInputStream>(),
                                          std::make_shared<CollectingOutputStream>());
    EXPECT_THROW(conn->close(), std::runtime_error);
    // The exception leaves `close` before the callback, so the application hears nothing from this
    // call.
    EXPECT_THAT(handler->events(), ElementsAre());
}

// A frame is one write, but the server's response stream sends a large one in several pieces
// when the socket's buffer fills; without the connection's frame lock the pieces of concurrent
// senders would mix on the wire.
TEST(WebSocketConnection, FramesFromSeveralThreadsNeverInterleave) {
    constexpr int SENDERS = 4;
    constexpr int MESSAGES_PER_SENDER = 50;
    // Takes each write in pieces of at most 4096 bytes, pausing after each, which leaves the
    // other senders time to step in.
    class PausingOutputStream : public CollectingOutputStream {
    public:
        streams::utils::CountResult writeToStream(std::span<const std::uint8_t> bytes) override {
            for (std::size_t at = 0; at < bytes.size(); at += 4096) {
                auto piece = bytes.subspan(at, std::min<std::size_t>(4096, bytes.size() - at));
                (void)CollectingOutputStream::writeToStream(piece); // memory: takes it all
                std::this_thread::sleep_for(20us);
            }
            return static_cast<std::uint32_t>(bytes.size());
        }
    };
    auto output = std::make_shared<PausingOutputStream>();
    auto conn = connectionOver(output);

    std::latch start(SENDERS);
    std::vector<std::thread> senders;
    for (int sender = 0; sender < SENDERS; ++sender) {
        senders.emplace_back([&conn, &start, sender] {
            start.arrive_and_wait();
            for (int i = 0; i < MESSAGES_PER_SENDER; ++i) {
                // Lengths of all three forms, filled with the sender's own byte.
                std::size_t length = std::vector<std::size_t>{10, 300, 70000}[i % 3] + sender;
                conn->sendBinaryMessage(Bytes(length, static_cast<std::uint8_t>('a' + sender)));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }

    Bytes wire = output->written();
    streams::testing::ScriptedInputStream scripted({std::string(wire.begin(), wire.end())});
    auto input = streams::interfaces::inputStreamObjectFor(&scripted);
    std::vector<int> framesPerSender(SENDERS);
    for (int frame = 0; frame < SENDERS * MESSAGES_PER_SENDER; ++frame) {
        frame::WebSocketFrame f = frame::receiveWebSocketFrame(*input);
        ASSERT_FALSE(f.payload.empty());
        int sender = f.payload.front() - 'a';
        ASSERT_TRUE(sender >= 0 && sender < SENDERS);
        ASSERT_EQ(std::set<std::size_t>({10, 300, 70000}).count(f.payload.size() - sender), 1u);
        ASSERT_TRUE(std::all_of(f.payload.begin(), f.payload.end(),
                                [&](std::uint8_t b) { return b == f.payload.front(); }));
        ++framesPerSender[static_cast<std::size_t>(sender)];
    }
    EXPECT_EQ(scripted.unread(), "");
    EXPECT_THAT(framesPerSender, ::testing::Each(MESSAGES_PER_SENDER));
}

} // namespace
} // namespace korvo_http_websockets::connection
