/*
 * Checks that buffering turns many small reads into few receives of a fixed size, and that ends,
 * errors and leftover bytes are handled across refills. The fixture reads from a real socket pair
 * through a stream that counts receives, while the later tests use a scripted source that hands
 * out prepared pieces. Both record the length of each request, which shows when the buffer went to
 * the stream beneath and how much it asked for. The last test follows one read through its trace
 * log.
 */
#include "streams/types/buffered.hpp"

#include "logvane/logvane.hpp"
#include "streams/tests/socket_pair.hpp"
#include "streams/tests/test_streams.hpp"
#include "streams/types/socket.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using streams::primitives::StreamError;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::ScriptedInputStream;
using streams::testing::SocketPair;
using streams::testing::textOf;
using streams::testing::unixSocketPair;
using streams::types::buffered::BufferedInputStream;
using streams::types::socket::Socket;
using streams::types::socket::SocketInputStream;

// A socket stream that records the length of every receive it makes.
struct CountingSocketInputStream {
    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        // Recorded before the call, so a receive that fails or reports the end is counted too.
        receives.push_back(buffer.size());
        return socket.readFromStream(buffer);
    }
    SocketInputStream socket;
    std::vector<std::size_t> receives;
};

class BufferedSocketTest : public ::testing::Test {
protected:
    BufferedSocketTest()
        : pair(unixSocketPair())
        , source{SocketInputStream(std::make_shared<Socket>(pair.takeLocal())), {}}
        , buffered(&source) {}

    std::vector<std::size_t>& receives() { return source.receives; }

    // Members are initialised in declaration order: the socket comes out of `pair`, and `buffered`
    // keeps a pointer to `source`. Moving one above what it uses would break the constructor.
    SocketPair pair;
    CountingSocketInputStream source;
    BufferedInputStream<CountingSocketInputStream*> buffered;
};

TEST_F(BufferedSocketTest, OneReceiveServesManySmallReads) {
    pair.sendFromPeer("GET / HTTP/1.1");
    std::string received;
    std::array<std::uint8_t, 1> byte{};
    for (int i = 0; i < 14; ++i) {
        ASSERT_THAT(buffered.readFromStream(byte), HoldsCount(1));
        received += static_cast<char>(byte[0]);
        // The first read asks the socket for 8192 bytes and gets the 14 that are there. The list
        // staying at one entry proves that the other thirteen reads were served from the buffer.
        EXPECT_EQ(receives(), std::vector<std::size_t>{8192});
    }
    EXPECT_EQ(received, "GET / HTTP/1.1");

    // The fifteenth read has to wait in a receive; the time-out shows it did.
    streams::testing::setTimeout(source.socket.socket->handle(), SO_RCVTIMEO, 50ms);
    EXPECT_THAT(buffered.readFromStream(byte),
                HoldsError(std::string("Socket error: ") + std::strerror(EAGAIN), -1));
    // The timed-out receive is the second entry.
    EXPECT_EQ(receives(), (std::vector<std::size_t>{8192, 8192}));
}

TEST_F(BufferedSocketTest, ShortDataThenTheEndForGood) {
    pair.sendFromPeer("abc");
    // Needed before the read: with 3 of 10 bytes in hand the buffered stream receives again, and
    // that receive would block if the peer were still open.
    pair.closePeer();
    std::array<std::uint8_t, 10> buffer{};
    EXPECT_THAT(buffered.readFromStream(buffer), HoldsCount(3));
    EXPECT_EQ(textOf(std::span(buffer).first(3)), "abc");
    // One receive brought "abc", the other the 0 that marks the end.
    EXPECT_EQ(receives().size(), 2u);

    EXPECT_THAT(buffered.readFromStream(buffer), HoldsCount(0));
    EXPECT_THAT(buffered.readFromStream(buffer), HoldsCount(0));
    // The end is remembered, so neither of the two later reads went back to the socket.
    EXPECT_EQ(receives().size(), 2u);
}

TEST_F(BufferedSocketTest, LargeReadFillsTheWholeBufferOverSeveralRefills) {
    std::string data(20000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    // The peer writes from another thread: the socket buffer may hold less than 20000 bytes.
    std::thread peer([&] { pair.sendFromPeer(data); });
    std::vector<std::uint8_t> buffer(20000);
    streams::utils::CountResult result = buffered.readFromStream(buffer);
    // Joined before anything is checked, because destroying a thread that is still joinable
    // terminates the program.
    peer.join();
    EXPECT_THAT(result, HoldsCount(20000));
    EXPECT_EQ(textOf(buffer), data);
    // Three is the least possible: 8192 + 8192 + 3616 = 20000. The socket may hand out smaller
    // pieces, so the exact number is left open.
    EXPECT_GE(receives().size(), 3u);
    // A refill asks for the whole internal buffer even when the caller needs less, such as the
    // last 3616 bytes.
    for (std::size_t length : receives()) {
        EXPECT_EQ(length, 8192u);
    }
}

TEST_F(BufferedSocketTest, EmptyReadNeitherReceivesNorRefills) {
    pair.sendFromPeer("x");
    std::array<std::uint8_t, 1> byte{};
    EXPECT_THAT(buffered.readFromStream(std::span(byte).first(0)), HoldsCount(0));
    // A byte was waiting, so a receive would have succeeded and been recorded.
    EXPECT_TRUE(receives().empty());
}

TEST_F(BufferedSocketTest, CloseReachesTheSocket) {
    // Wraps the socket stream directly, since the counting stream has no `closeStream` to forward
    // to.
    BufferedInputStream<SocketInputStream*> closing(&source.socket);
    EXPECT_TRUE(closing.closeStream().notPresent());
    EXPECT_FALSE(source.socket.socket->isOpen());
}

TEST(BufferedInputStreamTest, LeftoverBytesWaitForTheNextRead) {
    ScriptedInputStream source({std::string("abcdefgh"), std::string("ijkl")});
    // With room for 8, the first refill holds "abcdefgh". Read one takes five and leaves "fgh";
    // read two takes those and "ij" from the second refill, leaving "kl". Read three returns these
    // two because the script has then run out.
    BufferedInputStream<ScriptedInputStream*, 8> buffered(&source);
    std::array<std::uint8_t, 5> buffer{};

    ASSERT_THAT(buffered.readFromStream(buffer), HoldsCount(5));
    EXPECT_EQ(textOf(buffer), "abcde");
    // Three buffered bytes, then one refill for the rest.
    ASSERT_THAT(buffered.readFromStream(buffer), HoldsCount(5));
    EXPECT_EQ(textOf(buffer), "fghij");
    EXPECT_EQ(source.requestedLengths, (std::vector<std::size_t>{8, 8}));
    ASSERT_THAT(buffered.readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(std::span(buffer).first(2)), "kl");
}

TEST(BufferedInputStreamTest, RefillErrorPassesThroughAndKeepsTheBuffer) {
    ScriptedInputStream source({std::string("ab"),
                                StreamError("Socket error: Connection reset by peer", -1),
                                std::string("cd")});
    BufferedInputStream<ScriptedInputStream*, 8> buffered(&source);
    std::array<std::uint8_t, 4> buffer{};
    // The first refill delivers "ab", but four bytes are wanted, so a second refill follows and
    // fails. The error replaces the count, and the two bytes already taken are not offered again.
    EXPECT_THAT(buffered.readFromStream(buffer),
                HoldsError("Socket error: Connection reset by peer", -1));
    // Nothing changed with the failed refill: the next refill goes on with what comes next.
    ASSERT_THAT(buffered.readFromStream(std::span(buffer).first(2)), HoldsCount(2));
    EXPECT_EQ(textOf(std::span(buffer).first(2)), "cd");
}

TEST(BufferedInputStreamTest, LogsEachStepAtTrace) {
    // The level can be set only on the default factory's own type, so the test stops here if
    // another kind of factory is installed.
    auto* factory = dynamic_cast<logvane::default_provider::factory::DefaultLoggerFactory*>(
        logvane::getLoggerFactory().get());
    ASSERT_NE(factory, nullptr);
    const char* const module = "^streams\\.types\\.buffered$";
    ScriptedInputStream source({std::string("abc")});
    BufferedInputStream<ScriptedInputStream*, 8> buffered(&source);
    std::array<std::uint8_t, 5> buffer{};

    factory->setModuleLevel(module, logvane::level::Level::TRACE);
    ::testing::internal::CaptureStdout();
    streams::utils::CountResult result = buffered.readFromStream(buffer);
    std::string output = ::testing::internal::GetCapturedStdout();
    // Put back before the checks, so that a failing assertion below cannot leave TRACE on for
    // later tests.
    factory->setModuleLevel(module, logvane::level::Level::INFO); // the last mapping wins

    EXPECT_THAT(result, HoldsCount(3));
    // The read wants 5 elements. The buffer is empty, a refill brings 3, and 2 are still missing;
    // the next refill brings 0, which ends the loop with a count of 3. The "at most" figure is
    // what the caller still lacks, not the 8 requested from the source.
    const std::vector<std::string> expected = {
        "Read 0 elements from internal buffer.",
        "Refreshing internal buffer to read at most 5 more elements.",
        "Refreshed internal buffer with 3 more elements.",
        "Read 3 elements from internal buffer.",
        "Refreshing internal buffer to read at most 2 more elements.",
        "Refreshed internal buffer with 0 more elements.",
        "Internal stream has ended.",
        "Read 0 elements from internal buffer.",
    };
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), expected.size()) << output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Module, level and message are checked separately, which leaves the rest of the line's
        // layout open.
        EXPECT_THAT(lines[i], ::testing::HasSubstr("streams.types.buffered"));
        EXPECT_THAT(lines[i], ::testing::HasSubstr("TRACE"));
        EXPECT_THAT(lines[i], ::testing::EndsWith(expected[i]));
    }
}

} // namespace
