#include "korvo_http_transport/http1/unsent_answer.hpp"

#include "korvo_http_transport/http1/socket_failure.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace korvo_http_transport::http1::unsent_answer {

streams::utils::CountResult
sendAtOnce(int descriptor, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::array<iovec, 4> vectors{};
    std::size_t used = 0;
    std::size_t total = 0;
    for (auto piece : pieces) {
        // A count must fit the 32-bit result, so one call never offers more than that.
        std::size_t length =
            std::min(piece.size(), std::numeric_limits<std::uint32_t>::max() - total);
        if (length == 0) {
            continue;
        }
        if (used == vectors.size()) {
            break;
        }
        vectors[used++] = {const_cast<std::uint8_t*>(piece.data()), length};
        total += length;
    }
    if (used == 0) {
        return std::uint32_t{0};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = used;
    ssize_t sent;
    do {
        sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::uint32_t{0};
        }
        return streams::types::socket::socketError(errno);
    }
    return static_cast<std::uint32_t>(sent);
}

AnswerHandover::AnswerHandover()
    : eventDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventDescriptor < 0) {
        socket_failure::throwSocketFailure("Failed to create the answer hand-over's wake-up");
    }
}

AnswerHandover::~AnswerHandover() {
    ::close(eventDescriptor);
}

bool AnswerHandover::leave(UnsentAnswer& answer) noexcept {
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return false;
        }
        try {
            answers.push_back(std::move(answer));
        } catch (const std::bad_alloc&) {
            return false; // push_back leaves the answer as it was
        }
        if (answers.size() > 1) {
            return true; // the loop is woken already
        }
    }
    std::uint64_t one = 1;
    // Cannot fail but for an overflow of the counter, and the loop wakes either way.
    (void)!::write(eventDescriptor, &one, sizeof(one));
    return true;
}

std::vector<UnsentAnswer> AnswerHandover::takeAll() {
    std::uint64_t count = 0;
    // Resets the wake-up; nothing to read is no failure.
    (void)!::read(eventDescriptor, &count, sizeof(count));
    std::vector<UnsentAnswer> taken;
    std::lock_guard lock(mutex);
    taken.swap(answers);
    return taken;
}

void AnswerHandover::close() {
    std::vector<UnsentAnswer> dropped;
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(answers);
}

} // namespace korvo_http_transport::http1::unsent_answer
