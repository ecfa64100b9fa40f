#include "streams/types/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace streams::types::socket {

namespace {

primitives::StreamError lastSocketError() {
    return socketError(errno);
}

// A count must fit the 32-bit result, so one call never moves more than that.
std::size_t clampedLength(std::size_t length) {
    return std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max());
}

} // namespace

primitives::StreamError socketError(int error) {
    char text[256];
    // GNU strerror_r: the text may or may not be written into the buffer.
    const char* message = strerror_r(error, text, sizeof text);
    return {std::string("Socket error: ") + message, -1};
}

Socket::~Socket() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void Socket::close() noexcept {
    if (open.exchange(false, std::memory_order_acq_rel)) {
        ::shutdown(descriptor, SHUT_RDWR);
    }
}

utils::CountResult SocketInputStream::readFromStream(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return std::uint32_t{0};
    }
    ssize_t received;
    do {
        // A signal that interrupts the wait is no failure of the connection.
        received = ::recv(socket->handle(), buffer.data(), clampedLength(buffer.size()), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return lastSocketError();
    }
    return static_cast<std::uint32_t>(received);
}

utils::OptionalError SocketInputStream::closeStream() {
    socket->close();
    return {};
}

utils::CountResult SocketOutputStream::writeToStream(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) {
        return std::uint32_t{0};
    }
    ssize_t sent;
    do {
        sent = ::send(socket->handle(), buffer.data(), clampedLength(buffer.size()), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return lastSocketError();
    }
    return static_cast<std::uint32_t>(sent);
}

utils::OptionalError SocketOutputStream::closeStream() {
    socket->close();
    return {};
}

} // namespace streams::types::socket
