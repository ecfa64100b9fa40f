/*
 * Runs the socket streams against real connected descriptors, so counts and errors come from the
 * kernel and not from a double. A test hands the local end to a shared Socket and plays the peer
 * by hand through the pair. Streams built on one Socket share its state: a close through one is
 * seen by the others, while the descriptor is released only when the last holder goes. Time-outs
 * on the local end bound the calls that are expected to block.
 */
#include "streams/types/socket.hpp"

#include "streams/tests/socket_pair.hpp"
#include "streams/tests/test_streams.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::SocketPair;
using streams::testing::tcpSocketPair;
using streams::testing::textOf;
using streams::testing::unixSocketPair;
using streams::types::socket::Socket;
using streams::types::socket::SocketInputStream;
using streams::types::socket::SocketOutputStream;

// Takes the text from strerror, so the expected message follows the platform's wording for that
// errno.
std::string socketError(int error) {
    return std::string("Socket error: ") + std::strerror(error);
}

// F_GETFD only reads the descriptor flags and fails when the number is not open. The answer is
// about the number: a descriptor opened after a close may reuse it.
bool descriptorIsOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1;
}

TEST(SocketInputStreamTest, ReturnsWhatHasArrivedThenTheEnd) {
    SocketPair pair = unixSocketPair();
    // takeLocal leaves -1 in the pair, so the pair's destructor does not close the descriptor that
    // the Socket now owns.
    SocketInputStream input(std::make_shared<Socket>(pair.takeLocal()));
    std::array<std::uint8_t, 16> buffer{};

    pair.sendFromPeer("hello");
    // Returns with 5 of 16 bytes filled: a read does not wait for a full buffer.
    EXPECT_THAT(input.readFromStream(buffer), HoldsCount(5));
    EXPECT_EQ(textOf(std::span(buffer).first(5)), "hello");

    pair.sendFromPeer("abcdef");
    // Four of the six bytes fit; the other two stay in the kernel and are what the next read
    // returns.
    EXPECT_THAT(input.readFromStream(std::span(buffer).first(4)), HoldsCount(4));
    EXPECT_EQ(textOf(std::span(buffer).first(4)), "abcd");
    EXPECT_THAT(input.readFromStream(buffer), HoldsCount(2));

    pair.closePeer();
    EXPECT_THAT(input.readFromStream(buffer), HoldsCount(0));
}

TEST(SocketInputStreamTest, EmptyReadDoesNotReceive) {
    SocketPair pair = unixSocketPair();
    auto socket = std::make_shared<Socket>(pair.takeLocal());
    SocketInputStream input(socket);
    pair.sendFromPeer("data");
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_THAT(input.readFromStream(std::span(buffer).first(0)), HoldsCount(0));

    // Even a closed socket, where any receive fails, gives 0 for an empty buffer.
    socket->close();
    EXPECT_THAT(input.readFromStream(std::span(buffer).first(0)), HoldsCount(0));
    // With room for a byte the receive is really tried, and the closed socket answers EBADF.
    EXPECT_THAT(input.readFromStream(buffer), HoldsError(socketError(EBADF), -1));
}

TEST(SocketInputStreamTest, TimedOutReceiveIsASocketError) {
    SocketPair pair = unixSocketPair();
    // Must come before takeLocal, after which pair.local is -1 and the option could not be set.
    streams::testing::setTimeout(pair.local, SO_RCVTIMEO, 50ms);
    SocketInputStream input(std::make_shared<Socket>(pair.takeLocal()));
    std::array<std::uint8_t, 4> buffer{};
    // Nothing is ever sent, so the receive gives up after 50 ms. That must be an error and not a
    // count of 0, which would read as the end of the stream.
    EXPECT_THAT(input.readFromStream(buffer), HoldsError(socketError(EAGAIN), -1));
}

// Without MSG_NOSIGNAL the send would raise SIGPIPE and end the test process.
TEST(SocketOutputStreamTest, SendToResetPeerFailsWithoutEndingTheProcess) {
    SocketPair pair = tcpSocketPair();
    // Lingering switched on with zero seconds makes close abort the connection instead of ending
    // it in order. A reset is a TCP matter, hence the TCP pair.
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    pair.closePeer(); // sends a reset

    auto socket = std::make_shared<Socket>(pair.takeLocal());
    SocketInputStream input(socket);
    SocketOutputStream output(socket);
    std::array<std::uint8_t, 4> buffer{};
    // The read goes first on purpose: it collects the pending reset, which the kernel reports
    // once. The sends after it then find a broken connection and fail with EPIPE.
    EXPECT_THAT(input.readFromStream(buffer), HoldsError(socketError(ECONNRESET), -1));
    const std::array<std::uint8_t, 3> bytes{'a', 'b', 'c'};
    EXPECT_THAT(output.writeToStream(bytes), HoldsError(socketError(EPIPE), -1));
    EXPECT_THAT(output.writeToStream(bytes), HoldsError(socketError(EPIPE), -1));
}

TEST(SocketOutputStreamTest, WritesOneSendAndReportsAShortCount) {
    SocketPair pair = unixSocketPair();
    // The peer never reads: the one send fills the socket buffer and stops at the time-out.
    streams::testing::setTimeout(pair.local, SO_SNDTIMEO, 100ms);
    SocketOutputStream output(std::make_shared<Socket>(pair.takeLocal()));

    const std::array<std::uint8_t, 5> small{'h', 'e', 'l', 'l', 'o'};
    EXPECT_THAT(output.writeToStream(small), HoldsCount(5));
    std::array<char, 5> received{};
    ASSERT_EQ(::recv(pair.peer, received.data(), received.size(), 0), 5);
    EXPECT_EQ(std::string(received.data(), 5), "hello");

    // 8 << 20 is 8388608 bytes, meant to be more than the socket buffer takes while nobody drains
    // it.
    const std::vector<std::uint8_t> large(8 << 20, 'x');
    streams::utils::CountResult result = output.writeToStream(large);
    // A send that times out after moving some bytes reports those bytes and no error, so the count
    // lies strictly between 0 and the full length.
    ASSERT_FALSE(result.hasError()) << result.error().message;
    EXPECT_GT(result.count(), 0u);
    EXPECT_LT(result.count(), large.size());

    EXPECT_THAT(output.writeToStream(std::span(small).first(0)), HoldsCount(0));
}

TEST(SocketStreamsTest, CloseThroughAnyCopyClosesOnceForAll) {
    SocketPair pair = unixSocketPair();
    int descriptor = pair.takeLocal();
    auto socket = std::make_shared<Socket>(descriptor);
    SocketInputStream input(socket);
    SocketOutputStream output(socket);
    // Copying a stream copies its share of the Socket, not the connection.
    SocketInputStream copy = input;

    EXPECT_TRUE(copy.closeStream().notPresent());
    EXPECT_FALSE(socket->isOpen());
    // With the handle at -1, later sends and receives fail with EBADF instead of reaching the old
    // number.
    EXPECT_EQ(socket->handle(), -1);
    // Closing an already closed socket counts as success, so each holder may close without asking
    // the others.
    EXPECT_TRUE(input.closeStream().notPresent());
    EXPECT_TRUE(output.closeStream().notPresent());

    std::array<std::uint8_t, 1> byte{'x'};
    EXPECT_THAT(output.writeToStream(byte), HoldsError(socketError(EBADF), -1));
    EXPECT_THAT(input.readFromStream(byte), HoldsError(socketError(EBADF), -1));

    // The peer saw the shutdown.
    char received = 0;
    EXPECT_EQ(::recv(pair.peer, &received, 1, 0), 0);
}

TEST(SocketStreamsTest, LastHolderReleasesTheDescriptor) {
    struct Case {
        const char* name;
        bool closeFirst;
    };
    for (const Case c : {Case{"never closed", false}, Case{"closed", true}}) {
        SCOPED_TRACE(c.name);
        SocketPair pair = unixSocketPair();
        int descriptor = pair.takeLocal();
        {
            SocketInputStream input(std::make_shared<Socket>(descriptor));
            // Built from the first stream's socket member, so both hold the same Socket and
            // neither alone decides when the descriptor goes.
            SocketOutputStream output(input.socket);
            { SocketInputStream dropped = input; }
            if (c.closeFirst) {
                (void)output.closeStream(); // never an error
            }
            // Neither dropping a copy nor closing has released the number. Holding it until the
            // last holder goes keeps it from being reused under a thread that is still inside a
            // call.
            EXPECT_TRUE(descriptorIsOpen(descriptor));
        }
        // The pair gave its descriptor away, so only the Socket can have closed it here.
        EXPECT_FALSE(descriptorIsOpen(descriptor));
    }
}

// A WebSocket connection closes from another thread while its reader waits in a receive: the
// shutdown must wake the reader rather than leave it blocked for ever.
TEST(SocketStreamsTest, CloseFromAnotherThreadEndsABlockedReceive) {
    SocketPair pair = unixSocketPair();
    auto socket = std::make_shared<Socket>(pair.takeLocal());
    SocketInputStream input(socket);
    // Signals that the thread is running; the short sleep after it then gives the thread time to
    // enter the receive.
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
        started.set_value();
        std::array<std::uint8_t, 4> buffer{};
        return input.readFromStream(buffer);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(20ms); // most likely inside the receive by now
    // Closes through a temporary output stream, which shows that either direction ends the whole
    // shared socket.
    EXPECT_TRUE(SocketOutputStream(socket).closeStream().notPresent());

    // A future from std::async waits for its thread when destroyed. If the reader were stuck,
    // leaving through the failed assertion would hang, so the peer is closed first to end the
    // receive.
    bool ended = reader.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        pair.closePeer(); // let the reader go before failing
    }
    ASSERT_TRUE(ended) << "the receive was not woken by the close";
    streams::utils::CountResult result = reader.get();
    // Woken inside the receive it sees the end; arriving after the close it finds no descriptor.
    if (result.hasError()) {
        EXPECT_THAT(result, HoldsError(socketError(EBADF), -1));
    } else {
        EXPECT_THAT(result, HoldsCount(0));
    }
}

} // namespace
