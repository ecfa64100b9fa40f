#include "korvo_http_transport/http1/waiting_set.hpp"

#include "korvo_http_transport/http1/socket_failure.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo_http_transport::http1::waiting_set {

using request_scanner::Progress;
using request_scanner::RequestScanner;
using socket_failure::throwSocketFailure;

namespace {

// The most one receive takes from one connection: a head and a buffered body of the default
// bound in one go, while a connection that sends more gets its next share on the next pass.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 64 * 1024;

// As a worker ends a connection: both directions shut down, then the descriptor released.
void closeDescriptor(int descriptor) noexcept {
    (void)::shutdown(descriptor, SHUT_RDWR);
    (void)::close(descriptor);
}

} // namespace

// The bookkeeping of one waiting connection: a few words until its first byte arrives.
struct WaitingSet::Waiting {
    int descriptor = -1;
    Progress progress = Progress::HEAD;
    bool inBodyList = false;
    Clock::time_point acceptedAt;
    Clock::time_point listedAt; // when its current deadline started
    Waiting* previous = nullptr;
    Waiting* next = nullptr;
    std::vector<std::uint8_t> received;
    // From the first bytes on that are not yet the whole request: how far they have come.
    std::unique_ptr<RequestScanner> scanner;
};

void WaitingSet::DeadlineList::append(Waiting* waiting) noexcept {
    waiting->previous = last;
    waiting->next = nullptr;
    (last != nullptr ? last->next : first) = waiting;
    last = waiting;
}

void WaitingSet::DeadlineList::remove(Waiting* waiting) noexcept {
    (waiting->previous != nullptr ? waiting->previous->next : first) = waiting->next;
    (waiting->next != nullptr ? waiting->next->previous : last) = waiting->previous;
    waiting->previous = nullptr;
    waiting->next = nullptr;
}

WaitingSet::WaitingSet(WaitLimits limits)
    : limits(limits)
    , epollDescriptor(::epoll_create1(EPOLL_CLOEXEC))
    , receiveBuffer(RECEIVE_BUFFER_SIZE) {
    if (epollDescriptor < 0) {
        throwSocketFailure("Failed to create an epoll instance");
    }
}

WaitingSet::~WaitingSet() {
    for (DeadlineList* list : {&headList, &bodyList}) {
        while (list->first != nullptr) {
            closeAndForget(list->first);
        }
    }
    (void)::close(epollDescriptor);
}

void WaitingSet::watchListeningSocket(int descriptor, bool watching) {
    // The listening socket is the one entry without bookkeeping.
    epoll_event event{};
    event.events = watching ? std::uint32_t{EPOLLIN} : 0;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epollDescriptor, EPOLL_CTL_MOD, descriptor, &event) == 0) {
        return;
    }
    if (errno != ENOENT || ::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        throwSocketFailure("Failed to watch the server socket");
    }
}

std::optional<ArrivedConnection> WaitingSet::admit(int descriptor, Clock::time_point acceptedAt) {
    // Kept on the stack unless it has to wait: most connections leave at once.
    Waiting candidate;
    candidate.descriptor = descriptor;
    candidate.acceptedAt = acceptedAt;
    switch (receiveInto(candidate)) {
    case Received::READY:
        return ArrivedConnection{
            .descriptor = descriptor,
            .received = std::move(candidate.received),
            .acceptedAt = acceptedAt,
        };
    case Received::FAILED:
        closeDescriptor(descriptor);
        return std::nullopt;
    case Received::WAITING:
        break;
    }
    auto waiting = std::make_unique<Waiting>(std::move(candidate));
    if (!watch(EPOLL_CTL_ADD, *waiting)) {
        // The kernel has no room for one more watch: like a connection beyond the descriptor
        // limit, this one cannot be served.
        closeDescriptor(descriptor);
        return std::nullopt;
    }
    Waiting* kept = waiting.release();
    kept->inBodyList = kept->progress == Progress::BODY;
    kept->listedAt = kept->inBodyList ? Clock::now() : acceptedAt;
    (kept->inBodyList ? bodyList : headList).append(kept);
    return std::nullopt;
}

bool WaitingSet::wait(std::optional<Clock::time_point> wakeAt,
                      std::vector<ArrivedConnection>& arrived) {
    int ready = ::epoll_wait(epollDescriptor, events.data(), static_cast<int>(events.size()),
                             waitMillis(wakeAt));
    if (ready < 0) {
        if (errno != EINTR) {
            throwSocketFailure("Failed to wait for connections");
        }
        ready = 0;
    }
    bool acceptable = false;
    for (int i = 0; i < ready; ++i) {
        auto* waiting = static_cast<Waiting*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (waiting == nullptr) {
            acceptable = true;
            continue;
        }
        switch (receiveInto(*waiting)) {
        case Received::WAITING:
            if (!watch(EPOLL_CTL_MOD, *waiting)) {
                closeAndForget(waiting);
                break;
            }
            if (waiting->progress == Progress::BODY && !waiting->inBodyList) {
                // The head is in: from now on the body's own deadline counts.
                headList.remove(waiting);
                waiting->inBodyList = true;
                waiting->listedAt = Clock::now();
                bodyList.append(waiting);
            }
            break;
        case Received::READY:
            arrived.push_back(release(waiting));
            break;
        case Received::FAILED:
            closeAndForget(waiting);
            break;
        }
    }
    auto now = Clock::now();
    expire(headList, limits.requestHeadTimeout, now);
    expire(bodyList, limits.bufferedBodyTimeout, now);
    return acceptable;
}

WaitingSet::Received WaitingSet::receiveInto(Waiting& waiting) {
    ssize_t got;
    do {
        got = ::recv(waiting.descriptor, receiveBuffer.data(), receiveBuffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // A reset or any other failure ends the connection as a failed receive on a worker
        // would: closed, nothing logged, nothing sent.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::WAITING : Received::FAILED;
    }
    if (got == 0) {
        // The peer has closed: the request reader decides what the bytes so far amount to.
        return Received::READY;
    }
    auto piece = std::span(receiveBuffer).first(static_cast<std::size_t>(got));
    waiting.received.insert(waiting.received.end(), piece.begin(), piece.end());
    if (waiting.scanner) {
        waiting.progress = waiting.scanner->scan(waiting.received);
    } else {
        // The first bytes, most often the whole request: a scanner is kept only when they
        // are not.
        RequestScanner scanner(limits.bufferedBodyLimit);
        waiting.progress = scanner.scan(waiting.received);
        if (waiting.progress != Progress::COMPLETE) {
            waiting.scanner = std::make_unique<RequestScanner>(std::move(scanner));
        }
    }
    return waiting.progress == Progress::COMPLETE ? Received::READY : Received::WAITING;
}

bool WaitingSet::watch(int operation, Waiting& waiting) {
    // One-shot: a connection reported once is not reported again until it is watched anew, so
    // a connection handed to a worker needs no call to leave the set. Its silent entry goes
    // when the worker closes the socket.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &waiting;
    return ::epoll_ctl(epollDescriptor, operation, waiting.descriptor, &event) == 0;
}

ArrivedConnection WaitingSet::release(Waiting* waiting) {
    std::unique_ptr<Waiting> owned(waiting);
    (owned->inBodyList ? bodyList : headList).remove(waiting);
    return ArrivedConnection{
        .descriptor = owned->descriptor,
        .received = std::move(owned->received),
        .acceptedAt = owned->acceptedAt,
    };
}

void WaitingSet::closeAndForget(Waiting* waiting) noexcept {
    std::unique_ptr<Waiting> owned(waiting);
    (owned->inBodyList ? bodyList : headList).remove(waiting);
    closeDescriptor(owned->descriptor); // which also takes it out of the epoll set
}

void WaitingSet::expire(DeadlineList& list, std::chrono::milliseconds timeout,
                        Clock::time_point now) {
    if (timeout.count() <= 0) {
        return;
    }
    while (list.first != nullptr && now - list.first->listedAt >= timeout) {
        closeAndForget(list.first);
    }
}

int WaitingSet::waitMillis(std::optional<Clock::time_point> wakeAt) const {
    std::optional<Clock::time_point> earliest = wakeAt;
    auto consider = [&earliest](const DeadlineList& list, std::chrono::milliseconds timeout) {
        if (timeout.count() > 0 && list.first != nullptr) {
            auto deadline = list.first->listedAt + timeout;
            earliest = earliest ? std::min(*earliest, deadline) : deadline;
        }
    };
    consider(headList, limits.requestHeadTimeout);
    consider(bodyList, limits.bufferedBodyTimeout);
    if (!earliest) {
        return -1;
    }
    // Rounded up, so that the wait never ends just before the deadline it waits for.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

} // namespace korvo_http_transport::http1::waiting_set
