#pragma once

// Streams over a connected socket: one receive per read, one send per write.
//
//     auto socket = std::make_shared<streams::types::socket::Socket>(acceptedDescriptor);
//     streams::types::socket::SocketInputStream input(socket);
//     streams::types::socket::SocketOutputStream output(socket);
//     ...
//     (void)input.closeStream(); // ends the connection for both streams; never an error

#include "streams/utils.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace streams::types::socket {

/// The descriptor of one connected socket, shared by every stream over it.
///
/// `close` shuts both directions down, which also wakes a receive blocked on another thread;
/// from then on `handle` is -1, so every receive or send through the object fails with "Bad
/// file descriptor", and a second close does nothing. The descriptor itself is released by the
/// destructor, when the last holder (the streams keep the socket through `std::shared_ptr`)
/// lets go: releasing it while another thread may still be inside a receive on it would let
/// that receive land on whatever the number is reused for.
///
/// Thread safety: a receive on one thread, a send on another and a close on a third may run at
/// once.
class Socket {
public:
    explicit Socket(int descriptor) noexcept
        : descriptor(descriptor)
        , open(descriptor >= 0) {}
    ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    /// The descriptor, or -1 once closed.
    int handle() const noexcept { return isOpen() ? descriptor : -1; }
    bool isOpen() const noexcept { return open.load(std::memory_order_acquire); }

    /// Shuts the socket down in both directions; failures are ignored, since the socket is
    /// unusable either way.
    void close() noexcept;

private:
    const int descriptor;
    std::atomic<bool> open;
};

/// The failure of a socket call that set `error` (an `errno` value): "Socket error: " and the
/// operating system's text, code -1.
primitives::StreamError socketError(int error);

/// Reads from a connected socket, one blocking receive per non-empty read. A count of 0 means
/// the peer has closed its sending side. A failed receive is the error "Socket error: " with
/// the operating system's text, code -1.
///
/// A value record: copies share the socket, and closing through any copy closes it for all.
/// Destroying a stream does not close the socket; the last holder of the `Socket` does.
class SocketInputStream {
public:
    explicit SocketInputStream(std::shared_ptr<Socket> socket)
        : socket(std::move(socket)) {}

    utils::CountResult readFromStream(std::span<std::uint8_t> buffer);
    utils::OptionalError closeStream();

    std::shared_ptr<Socket> socket;
};

/// Writes to a connected socket, one send per non-empty write. The count is what the operating
/// system accepted; the rest is not retried. A peer that has gone away makes the send fail with
/// "Socket error: " and the operating system's text, code -1, instead of raising SIGPIPE.
///
/// A value record: copies share the socket, and closing through any copy closes it for all.
class SocketOutputStream {
public:
    explicit SocketOutputStream(std::shared_ptr<Socket> socket)
        : socket(std::move(socket)) {}

    utils::CountResult writeToStream(std::span<const std::uint8_t> buffer);
    utils::OptionalError closeStream();

    std::shared_ptr<Socket> socket;
};

} // namespace streams::types::socket
