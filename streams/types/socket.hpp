#pragma once

// Streams over a connected socket: one receive per read, one send per write.
//
//     auto socket = std::make_shared<streams::types::socket::Socket>(acceptedDescriptor);
//     streams::types::socket::SocketInputStream input(socket);
//     streams::types::socket::SocketOutputStream output(socket);
//     ...
//     (void)input.closeStream(); // closes the socket for both streams; closing is never an error

#include "streams/utils.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace streams::types::socket {

/// The descriptor of one connected socket, shared by every stream over it.
///
/// `close` shuts both directions down and closes the descriptor once; afterwards the object
/// holds no descriptor, so every receive or send through it fails with "Bad file descriptor"
/// and a second close does nothing. The destructor closes a descriptor that is still open, so
/// the socket lives exactly as long as its last holder (the streams keep it through
/// `std::shared_ptr`).
///
/// Thread safety: a receive on one thread, a send on another and a close on a third may run at
/// once; the operating system serialises them.
class Socket {
public:
    explicit Socket(int descriptor) noexcept
        : descriptor(descriptor) {}
    ~Socket() { close(); }

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    /// The descriptor, or -1 once closed.
    int handle() const noexcept { return descriptor.load(std::memory_order_acquire); }
    bool isOpen() const noexcept { return handle() >= 0; }

    /// Shuts the socket down in both directions and closes it; failures are ignored, since the
    /// descriptor is gone either way.
    void close() noexcept;

private:
    std::atomic<int> descriptor;
};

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
