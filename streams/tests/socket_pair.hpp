#pragma once

// Connected socket pairs for tests: a Unix socketpair, or a TCP connection over 127.0.0.1.

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace streams::testing {

/// Two connected descriptors, closed on destruction unless taken.
struct SocketPair {
    int local = -1;
    int peer = -1;

    SocketPair() = default;
    SocketPair(const SocketPair&) = delete;
    SocketPair(SocketPair&& other) noexcept
        : local(std::exchange(other.local, -1))
        , peer(std::exchange(other.peer, -1)) {}
    ~SocketPair() {
        closePeer();
        if (local >= 0) {
            ::close(local);
        }
    }

    /// Hands the local descriptor over, e.g. to a `Socket` that closes it.
    int takeLocal() { return std::exchange(local, -1); }

    void closePeer() {
        if (peer >= 0) {
            ::close(std::exchange(peer, -1));
        }
    }

    void sendFromPeer(std::string_view bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t result = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(result, 0) << "peer send failed";
            sent += static_cast<std::size_t>(result);
        }
    }
};

inline SocketPair unixSocketPair() {
    SocketPair pair;
    std::array<int, 2> descriptors{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors.data()), 0);
    pair.local = descriptors[0];
    pair.peer = descriptors[1];
    return pair;
}

/// A TCP connection on an ephemeral loopback port.
inline SocketPair tcpSocketPair() {
    SocketPair pair;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    pair.local = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(pair.local, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.peer = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(pair.peer, 0);
    ::close(listener);
    return pair;
}

/// Bounds every blocking receive (or send) on `descriptor`, so a test that expects a read to
/// block sees it fail with EAGAIN instead of hanging.
inline void setTimeout(int descriptor, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ASSERT_EQ(::setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof value), 0);
}

} // namespace streams::testing
