#include "korvo_http_transport/http1/waiting_set.hpp"

#include "korvo_http_transport/http1/socket_failure.hpp"
#include "korvo_http_transport/http1/time_limits.hpp"
#include "korvo_http_transport/http1/transport.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <linux/sockios.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvo_http_transport::http1::waiting_set {

using held_bytes::HeldBytes;
using request_scanner::Progress;
using request_scanner::RequestScanner;
using socket_failure::throwSocketFailure;
using streams::primitives::StreamError;
using streams::types::socket::Socket;
using unsent_answer::UnsentAnswer;

namespace {

// The most one receive takes from one connection: a head and a buffered body of the default
// bound in one go, while a connection that sends more gets its next share on the next pass.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 64 * 1024;

// The first receive from a connection just accepted takes no more than an ordinary request:
// the accept loop takes up a whole backlog of new connections quickly, so that a flood of
// large requests cannot fill the backlog and make new clients' connections wait to be retried,
// while what the large ones send more waits for their turn among the others.
constexpr std::size_t FIRST_RECEIVE_SIZE = 8 * 1024;

// A request or answer of at most this many bytes is ended to make room only when no larger
// one is left: ordinary requests and small answers are never what fills the budget.
constexpr std::size_t SMALL_HELD_BYTES = 8 * 1024;

// Making room frees this share of the budget more than the bytes that called for it, so that
// the bytes arriving next do not each start a search of their own.
constexpr std::uint64_t ROOM_SHARE = 32;

// Answers are looked over at most this often; a deadline is met this much late at worst.
constexpr auto ANSWER_CHECK_INTERVAL = std::chrono::milliseconds(20);

// Memory is given back to the system once this much has been let go since the last time,
// and at most once a second: a search of the heap costs milliseconds.
constexpr std::uint64_t TRIM_STEP = 16 * 1024 * 1024;
constexpr auto TRIM_INTERVAL = std::chrono::seconds(1);

// The epoll entry of the hand-over's wake-up; the listening socket's is null.
char handoverMark;
// Stands in a reported event for a connection ended while the events were being handled.
char endedMark;

// As a worker ends a connection: both directions shut down, then the descriptor released by
// the last holder of the socket.
void closeConnection(const std::shared_ptr<Socket>& socket) noexcept {
    socket->close();
}

// The average rate of `bytes` since `since`, in bytes per second; a connection younger than a
// millisecond counts as that old.
double averageRate(std::uint64_t bytes, Clock::time_point since, Clock::time_point now) {
    auto age = std::max(std::chrono::duration<double>(now - since),
                        std::chrono::duration<double>(std::chrono::milliseconds(1)));
    return static_cast<double>(bytes) / age.count();
}

} // namespace

// What every held connection has: its place in a list and its share of the budget.
struct WaitingSet::Entry {
    enum class Kind : std::uint8_t { WAITING, SENDING };
    explicit Entry(Kind kind)
        : kind(kind) {}

    Kind kind;
    Entry* previous = nullptr;
    Entry* next = nullptr;
    bool listed = false;
    std::shared_ptr<Socket> socket;
    std::size_t charged = 0; // the memory counted against the budget
};

// A connection whose request has not all arrived: a few words until its first byte arrives.
struct WaitingSet::Waiting : Entry {
    Waiting()
        : Entry(Kind::WAITING) {}

    Progress progress = Progress::HEAD;
    bool inBodyList = false;
    Clock::time_point acceptedAt;
    Clock::time_point listedAt; // when its current deadline started
    HeldBytes received;
    // From the first bytes on that are not yet the whole request: how far they have come.
    std::unique_ptr<RequestScanner> scanner;
};

// An answer whose client has not taken all of it.
struct WaitingSet::Sending : Entry {
    explicit Sending(UnsentAnswer answer)
        : Entry(Kind::SENDING)
        , unsent(std::move(answer.unsent))
        , sent(answer.sent)
        , length(answer.sent + unsent.size())
        , firstByteAt(answer.firstByteAt)
        , lastSendAt(Clock::now())
        , report(answer.report) {
        socket = std::move(answer.socket);
    }

    HeldBytes unsent;
    std::uint64_t sent;      // bytes the socket has taken
    std::uint64_t taken = 0; // of those, what the client had acknowledged at the last look
    std::uint64_t length;    // the whole answer
    Clock::time_point firstByteAt;
    Clock::time_point lastSendAt; // when the socket last took bytes
    Clock::time_point checkAt{};  // its deadline cannot have passed before then
    unsent_answer::FailureReport report;
};

void WaitingSet::EntryList::append(Entry* entry) noexcept {
    entry->previous = last;
    entry->next = nullptr;
    entry->listed = true;
    (last != nullptr ? last->next : first) = entry;
    last = entry;
}

void WaitingSet::EntryList::remove(Entry* entry) noexcept {
    (entry->previous != nullptr ? entry->previous->next : first) = entry->next;
    (entry->next != nullptr ? entry->next->previous : last) = entry->previous;
    entry->previous = nullptr;
    entry->next = nullptr;
    entry->listed = false;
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
    for (EntryList* list : {&headList, &bodyList, &sendingList}) {
        while (list->first != nullptr) {
            close(list->first);
        }
    }
    (void)::close(epollDescriptor);
}

void WaitingSet::watchListeningSocket(int descriptor, bool watching) {
    // The listening socket is the one entry without bookkeeping.
    epoll_event event{};
    event.events = watching ? std::uint32_t{EPOLLIN} : 0;
    event.data.ptr = nullptr;
    if (!setWatch(descriptor, event)) {
        throwSocketFailure("Failed to watch the server socket");
    }
}

bool WaitingSet::setWatch(int descriptor, epoll_event event) {
    return ::epoll_ctl(epollDescriptor, EPOLL_CTL_MOD, descriptor, &event) == 0 ||
           (errno == ENOENT &&
            ::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) == 0);
}

void WaitingSet::watchHandover(int descriptor) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &handoverMark;
    if (::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        throwSocketFailure("Failed to watch the answer hand-over");
    }
}

std::optional<ArrivedConnection> WaitingSet::admit(std::shared_ptr<Socket> socket,
                                                   Clock::time_point acceptedAt) {
    // Kept on the stack unless it has to wait: most connections leave at once.
    Waiting candidate;
    candidate.socket = std::move(socket);
    candidate.acceptedAt = acceptedAt;
    switch (receiveInto(candidate, FIRST_RECEIVE_SIZE)) {
    case Received::READY:
        charge(candidate, 0);
        return ArrivedConnection{
            .socket = std::move(candidate.socket),
            .received = std::move(candidate.received),
            .acceptedAt = acceptedAt,
        };
    case Received::FAILED:
        charge(candidate, 0);
        closeConnection(candidate.socket);
        return std::nullopt;
    case Received::WAITING:
        break;
    }
    auto waiting = std::make_unique<Waiting>(std::move(candidate));
    candidate.charged = 0; // the budget's share moved with the rest
    if (!watchForBytes(EPOLL_CTL_ADD, *waiting)) {
        // The kernel has no room for one more watch: like a connection beyond the descriptor
        // limit, this one cannot be served.
        charge(*waiting, 0);
        closeConnection(waiting->socket);
        return std::nullopt;
    }
    listWaiting(waiting.release());
    return std::nullopt;
}

void WaitingSet::listWaiting(Waiting* waiting) {
    waiting->inBodyList = waiting->progress == Progress::BODY;
    waiting->listedAt = waiting->inBodyList ? Clock::now() : waiting->acceptedAt;
    (waiting->inBodyList ? bodyList : headList).append(waiting);
}

void WaitingSet::adopt(UnsentAnswer answer) {
    auto owned = std::make_unique<Sending>(std::move(answer));
    Sending* sending = owned.release();
    sendingList.append(sending);
    if (!makeRoomFor(*sending, sending->unsent.memory())) {
        closeSending(sending);
        return;
    }
    charge(*sending, sending->unsent.memory());
    sending->checkAt = answerDeadline(*sending, false);
    answersCheckAt =
        answersCheckAt ? std::min(*answersCheckAt, sending->checkAt) : sending->checkAt;
    // Edge-triggered: reported again only once the socket has room after a send that filled
    // it, which is exactly when there is something to do.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET;
    event.data.ptr = sending;
    // The socket may still be in the set from when its request waited here.
    if (!setWatch(sending->socket->handle(), event)) {
        closeSending(sending); // no room for one more watch: it cannot be finished
        return;
    }
    onWritable(sending);
}

Woken WaitingSet::wait(std::optional<Clock::time_point> wakeAt,
                       std::vector<ArrivedConnection>& arrived) {
    int ready = ::epoll_wait(epollDescriptor, events.data(), static_cast<int>(events.size()),
                             waitMillis(wakeAt));
    if (ready < 0) {
        if (errno != EINTR) {
            throwSocketFailure("Failed to wait for connections");
        }
        ready = 0;
    }
    Woken woken;
    pendingEvents = {events.data(), static_cast<std::size_t>(ready)};
    while (!pendingEvents.empty()) {
        void* mark = pendingEvents.front().data.ptr;
        pendingEvents = pendingEvents.subspan(1);
        if (mark == &endedMark) {
            continue;
        }
        if (mark == nullptr) {
            continue; // the listening socket: its caller accepts after every wait
        }
        if (mark == &handoverMark) {
            woken.answersLeft = true;
            continue;
        }
        auto* entry = static_cast<Entry*>(mark);
        if (entry->kind == Entry::Kind::SENDING) {
            onWritable(static_cast<Sending*>(entry));
            continue;
        }
        auto* waiting = static_cast<Waiting*>(entry);
        switch (receiveInto(*waiting, RECEIVE_BUFFER_SIZE)) {
        case Received::WAITING:
            if (!watchForBytes(EPOLL_CTL_MOD, *waiting)) {
                closeWaiting(waiting);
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
            closeWaiting(waiting);
            break;
        }
    }
    pendingEvents = {};
    auto now = Clock::now();
    expire(headList, limits.requestHeadTimeout, now);
    expire(bodyList, limits.bufferedBodyTimeout, now);
    if (answersCheckAt && now >= *answersCheckAt) {
        checkAnswerPaces(now);
    }
    returnFreedMemory(now);
    return woken;
}

std::size_t WaitingSet::makeRoom(std::size_t count) {
    std::size_t ended = 0;
    Entry* entry = headList.first;
    while (entry != nullptr && ended < count) {
        auto* waiting = static_cast<Waiting*>(entry);
        entry = entry->next;
        if (waiting->received.empty()) {
            closeWaiting(waiting);
            ++ended;
        }
    }
    return ended;
}

WaitingSet::Received WaitingSet::receiveInto(Waiting& waiting, std::size_t most) {
    ssize_t got;
    do {
        got = ::recv(waiting.socket->handle(), receiveBuffer.data(),
                     std::min(most, receiveBuffer.size()), MSG_DONTWAIT);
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
    if (!makeRoomFor(waiting, piece.size())) {
        return Received::FAILED; // this one was the slowest
    }
    waiting.received.append(piece);
    charge(waiting, waiting.received.memory());
    if (waiting.scanner) {
        waiting.progress = waiting.scanner->scan(waiting.received.bytes());
    } else {
        // The first bytes, most often the whole request: a scanner is kept only when they
        // are not.
        RequestScanner scanner(limits.bufferedBodyLimit);
        waiting.progress = scanner.scan(waiting.received.bytes());
        if (waiting.progress != Progress::COMPLETE) {
            waiting.scanner = std::make_unique<RequestScanner>(std::move(scanner));
        }
    }
    return waiting.progress == Progress::COMPLETE ? Received::READY : Received::WAITING;
}

bool WaitingSet::watchForBytes(int operation, Waiting& waiting) {
    // One-shot: a connection reported once is not reported again until it is watched anew, so
    // a connection handed to a worker needs no call to leave the set. Its silent entry goes
    // when the socket is closed, or is changed when its answer comes back.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &waiting;
    return ::epoll_ctl(epollDescriptor, operation, waiting.socket->handle(), &event) == 0;
}

ArrivedConnection WaitingSet::release(Waiting* waiting) {
    std::unique_ptr<Waiting> owned(waiting);
    (owned->inBodyList ? bodyList : headList).remove(waiting);
    charge(*owned, 0);
    return ArrivedConnection{
        .socket = std::move(owned->socket),
        .received = std::move(owned->received),
        .acceptedAt = owned->acceptedAt,
    };
}

void WaitingSet::closeWaiting(Waiting* waiting) noexcept {
    std::unique_ptr<Waiting> owned(waiting);
    (owned->inBodyList ? bodyList : headList).remove(waiting);
    forgetEvents(waiting);
    charge(*owned, 0);
    closeConnection(owned->socket); // which also takes it out of the epoll set
}

void WaitingSet::onWritable(Sending* sending) {
    auto result = unsent_answer::sendAtOnce(sending->socket->handle(), {sending->unsent.bytes()});
    if (result.hasError()) {
        failSending(sending, result.error());
        return;
    }
    if (result.count() > 0) {
        sending->sent += result.count();
        sending->lastSendAt = Clock::now();
        sending->unsent.consume(result.count());
        charge(*sending, sending->unsent.memory());
    }
    if (sending->unsent.empty()) {
        // All of it is with the system, which delivers it after the close: the connection
        // ends as a worker's does after its last send.
        closeSending(sending);
    }
}

void WaitingSet::closeSending(Sending* sending) noexcept {
    std::unique_ptr<Sending> owned(sending);
    sendingList.remove(sending);
    forgetEvents(sending);
    charge(*owned, 0);
    closeConnection(owned->socket);
}

void WaitingSet::failSending(Sending* sending, const StreamError& error) noexcept {
    transport::reportFailedSend(sending->report, error);
    closeSending(sending);
}

void WaitingSet::forgetEvents(Entry* entry) noexcept {
    // Ending one connection can end others (to make room) whose events are still to come.
    for (epoll_event& event : pendingEvents) {
        if (event.data.ptr == entry) {
            event.data.ptr = &endedMark;
        }
    }
}

void WaitingSet::close(Entry* entry) noexcept {
    if (entry->kind == Entry::Kind::SENDING) {
        closeSending(static_cast<Sending*>(entry));
    } else {
        closeWaiting(static_cast<Waiting*>(entry));
    }
}

void WaitingSet::charge(Entry& entry, std::size_t memory) noexcept {
    held = held - entry.charged + memory;
    entry.charged = memory;
    heldPeakSinceTrim = std::max(heldPeakSinceTrim, held);
}

bool WaitingSet::makeRoomFor(Entry& growing, std::size_t more) {
    std::uint64_t budget = limits.heldBytesBudget;
    if (held + more <= budget) {
        return true;
    }
    // Down to the budget less a share of it, so that the next few bytes fit without another
    // search.
    std::uint64_t target = budget - budget / ROOM_SHARE;
    bool growingEnded = false;
    for (Entry* entry : slowestFirst(growing, more, Clock::now())) {
        if (held + (growingEnded ? 0 : more) <= target) {
            break;
        }
        if (entry == &growing) {
            // Its own bytes go with it; the caller ends it.
            growingEnded = true;
            charge(growing, 0);
            continue;
        }
        close(entry); // unanswered and unlogged, as at a deadline
    }
    return !growingEnded;
}

// Every connection that holds bytes, `growing` with `more` of them, in the order they are ended
// to make room: larger requests and answers before small ones, each the slowest first.
std::vector<WaitingSet::Entry*> WaitingSet::slowestFirst(Entry& growing, std::size_t more,
                                                         Clock::time_point now) {
    struct Candidate {
        Entry* entry;
        bool small;
        double rate;
    };
    std::vector<Candidate> candidates;
    auto consider = [&](Entry* entry) {
        std::size_t extra = entry == &growing ? more : 0;
        if (entry->kind == Entry::Kind::WAITING) {
            auto* waiting = static_cast<Waiting*>(entry);
            std::size_t bytes = waiting->received.size() + extra;
            if (bytes == 0) {
                return; // holds nothing to free
            }
            candidates.push_back(
                {entry, bytes <= SMALL_HELD_BYTES, averageRate(bytes, waiting->acceptedAt, now)});
            return;
        }
        auto* sending = static_cast<Sending*>(entry);
        (void)answerDeadline(*sending, true); // brings what its client has taken up to date
        candidates.push_back({entry, sending->length <= SMALL_HELD_BYTES,
                              averageRate(sending->taken, sending->firstByteAt, now)});
    };
    for (EntryList* list : {&headList, &bodyList, &sendingList}) {
        for (Entry* entry = list->first; entry != nullptr; entry = entry->next) {
            consider(entry);
        }
    }
    if (!growing.listed) {
        consider(&growing); // a connection just accepted, not listed yet
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.small != b.small ? b.small : a.rate < b.rate;
    });
    std::vector<Entry*> order;
    order.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        order.push_back(candidate.entry);
    }
    return order;
}

void WaitingSet::returnFreedMemory(Clock::time_point now) {
    if (heldPeakSinceTrim - held < TRIM_STEP || now - lastTrim < TRIM_INTERVAL) {
        return;
    }
    heldPeakSinceTrim = held;
    lastTrim = now;
#if defined(__GLIBC__)
    // The blocks of many connections lie between others still in use, where the allocator
    // would keep them for good: a search of the whole heap gives their pages back.
    (void)::malloc_trim(0);
#endif
}

void WaitingSet::expire(EntryList& list, std::chrono::milliseconds timeout, Clock::time_point now) {
    if (timeout.count() <= 0) {
        return;
    }
    while (list.first != nullptr &&
           now >=
               time_limits::deadlineAfter(static_cast<Waiting*>(list.first)->listedAt, timeout)) {
        closeWaiting(static_cast<Waiting*>(list.first));
    }
}

void WaitingSet::checkAnswerPaces(Clock::time_point now) {
    answersCheckAt.reset();
    Entry* entry = sendingList.first;
    while (entry != nullptr) {
        auto* sending = static_cast<Sending*>(entry);
        entry = entry->next;
        if (now >= sending->checkAt) {
            sending->checkAt = answerDeadline(*sending, true);
            if (now >= sending->checkAt) {
                // As a worker's send that ran out of time fails.
                failSending(sending, streams::types::socket::socketError(EAGAIN));
                continue;
            }
        }
        answersCheckAt =
            answersCheckAt ? std::min(*answersCheckAt, sending->checkAt) : sending->checkAt;
    }
    if (answersCheckAt) {
        answersCheckAt = std::max(*answersCheckAt, now + ANSWER_CHECK_INTERVAL);
    }
}

// When `sending` has fallen too far behind, by what its client had taken at the last look, or
// now when `refresh` asks the socket first. Taken bytes are those the client's side has
// acknowledged: what the socket still holds for it is not taken.
Clock::time_point WaitingSet::answerDeadline(Sending& sending, bool refresh) {
    if (refresh) {
        int queued = 0;
        if (::ioctl(sending.socket->handle(), SIOCOUTQ, &queued) == 0 && queued >= 0) {
            sending.taken =
                sending.sent - std::min<std::uint64_t>(sending.sent, static_cast<unsigned>(queued));
        }
    }
    time_limits::MinimumRate pace{
        .allowance = time_limits::saturatingCast<std::chrono::microseconds>(limits.sendTimeout),
        .rate = limits.minimumSendRate,
        .startedAt = sending.firstByteAt,
        .bytes = sending.taken,
    };
    if (pace.applies()) {
        return pace.deadline();
    }
    if (limits.sendTimeout.count() <= 0) {
        return Clock::time_point::max();
    }
    // Without a rate, a client may take nothing for no longer than the send time-out.
    return time_limits::deadlineAfter(sending.lastSendAt, limits.sendTimeout);
}

int WaitingSet::waitMillis(std::optional<Clock::time_point> wakeAt) const {
    std::optional<Clock::time_point> earliest = wakeAt;
    auto consider = [&earliest](Clock::time_point deadline) {
        earliest = earliest ? std::min(*earliest, deadline) : deadline;
    };
    for (auto [list, timeout] : {std::pair{&headList, limits.requestHeadTimeout},
                                 std::pair{&bodyList, limits.bufferedBodyTimeout}}) {
        if (timeout.count() > 0 && list->first != nullptr) {
            consider(
                time_limits::deadlineAfter(static_cast<Waiting*>(list->first)->listedAt, timeout));
        }
    }
    if (answersCheckAt) {
        consider(*answersCheckAt);
    }
    if (heldPeakSinceTrim - held >= TRIM_STEP) {
        consider(lastTrim + TRIM_INTERVAL); // memory let go of is given back even when all is quiet
    }
    if (!earliest || *earliest == Clock::time_point::max()) {
        return -1;
    }
    // Rounded up, so that the wait never ends just before the deadline it waits for.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

} // namespace korvo_http_transport::http1::waiting_set
