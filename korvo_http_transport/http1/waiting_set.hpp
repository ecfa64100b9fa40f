#pragma once

// The connections that the accept loop's thread holds: those whose requests have not arrived
// yet, and those whose answers their clients have not taken yet, with the one epoll instance
// on which the thread waits for them and for new connections. A connection reaches a worker
// only once its request is there, and leaves it as soon as the worker's handler has returned,
// so a client that is silent, slow or gone, in either direction, never holds a worker; one
// that misses its deadline is closed here.

#include "korvo_http_transport/http1/held_bytes.hpp"
#include "korvo_http_transport/http1/request_scanner.hpp"
#include "korvo_http_transport/http1/unsent_answer.hpp"
#include "streams/types/socket.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sys/epoll.h>
#include <vector>

namespace korvo_http_transport::http1::waiting_set {

using Clock = std::chrono::steady_clock;

/// A connection ready for a worker: its socket, every byte received from it so far, and when
/// it was accepted. Whoever holds it owns the connection: dropping it closes the socket.
struct ArrivedConnection {
    std::shared_ptr<streams::types::socket::Socket> socket;
    held_bytes::HeldBytes received;
    Clock::time_point acceptedAt;
};

/// How long a connection may wait, for how much body, and how much memory all of them may
/// hold. A time of zero is no limit, and so is one too long for the clock.
struct WaitLimits {
    /// From the accept to the head's empty line.
    std::chrono::milliseconds requestHeadTimeout{0};
    /// From the head's end to the end of a body that is waited for.
    std::chrono::milliseconds bufferedBodyTimeout{0};
    /// The largest body waited for (see `RequestScanner`).
    std::uint64_t bufferedBodyLimit = 0;
    /// An answer's allowance from its first byte, and the average rate, in bytes per second,
    /// at which its client must take it after that; without a rate, the longest its client may
    /// take nothing.
    std::chrono::milliseconds sendTimeout{0};
    std::uint64_t minimumSendRate = 0;
    /// The most memory the bytes of all connections held here may take.
    std::uint64_t heldBytesBudget = std::numeric_limits<std::uint64_t>::max();
};

/// What a `wait` found besides the connections it handed over. (The listening socket only
/// wakes it: its caller tries to accept after every wait.)
struct Woken {
    /// Workers have left answers on the hand-over.
    bool answersLeft = false;
};

/// Holds each waiting connection with a few words of bookkeeping and the bytes it has sent,
/// and each unsent answer with its bytes. A connection is received from and sent to with
/// `MSG_DONTWAIT` only, so its socket stays blocking for the worker that takes it over.
///
/// Request deadlines of one kind all have the same length, so each kind is a list in order of
/// start: the first entry is always the next to expire, which makes expiry and the wait's
/// time-out O(1). A connection past its deadline is shut down and closed with nothing sent.
/// An answer's deadline moves with what its client takes; the answers are looked over when the
/// earliest of them may have passed, and one whose client has fallen behind is ended with the
/// server's log line for a failed send, as a worker's send that timed out would be.
///
/// Every byte held counts against `heldBytesBudget`. Bytes that would pass it make room first:
/// the connections whose clients have sent or taken their bytes at the lowest average rate are
/// ended, unanswered and unlogged, until the bytes fit (with a little to spare, so that the
/// next few do not each start a search); those whose whole request or answer is at most a few
/// KiB go only once no larger one is left. Freed memory goes back to the system when much of
/// it has been let go.
///
/// Failures: the constructor and `wait` throw `platform::Exception` when epoll itself fails;
/// the destructor closes every connection still held. One thread only.
class WaitingSet {
public:
    explicit WaitingSet(WaitLimits limits);
    ~WaitingSet();
    WaitingSet(const WaitingSet&) = delete;
    WaitingSet& operator=(const WaitingSet&) = delete;

    /// Watches the listening socket `descriptor` for connections to accept, or stops watching
    /// it for now (`watching` false).
    void watchListeningSocket(int descriptor, bool watching);

    /// Watches `descriptor`, the hand-over's wake-up, for answers left by workers.
    void watchHandover(int descriptor);

    /// Takes over a freshly accepted connection and tries a receive of a few KiB at once, since
    /// its request has usually arrived with it already. Returns the connection when it is ready for
    /// a worker; otherwise it waits here (or, when its socket has failed, is closed).
    std::optional<ArrivedConnection> admit(std::shared_ptr<streams::types::socket::Socket> socket,
                                           Clock::time_point acceptedAt);

    /// Takes over an answer a worker has left, and sends what the socket takes at once; the
    /// rest as the client takes it. Once all of it is sent, the connection is closed.
    void adopt(unsent_answer::UnsentAnswer answer);

    /// Waits for a new connection, for bytes on waiting ones, for room on unsent answers' sockets
    /// or for answers left, no longer than the earliest deadline or `wakeAt`; receives and sends
    /// what it can, appends the connections now ready to `arrived`, and ends those past their
    /// deadlines.
    Woken wait(std::optional<Clock::time_point> wakeAt, std::vector<ArrivedConnection>& arrived);

    /// Ends up to `count` of the waiting connections that have sent nothing, the oldest first,
    /// as event servers drop idle connections when descriptors run short. How many it ended.
    std::size_t makeRoom(std::size_t count);

    /// The memory that the bytes of the connections held here take.
    std::uint64_t heldBytes() const noexcept { return held; }

private:
    struct Entry;
    struct Waiting;
    struct Sending;

    // Entries in the order they were listed.
    struct EntryList {
        Entry* first = nullptr;
        Entry* last = nullptr;
        void append(Entry* entry) noexcept;
        void remove(Entry* entry) noexcept;
    };

    enum class Received : std::uint8_t { WAITING, READY, FAILED };

    Received receiveInto(Waiting& waiting, std::size_t most);
    bool watchForBytes(int operation, Waiting& waiting);
    // Watches `descriptor` for `event`, whether or not it is in the set already.
    bool setWatch(int descriptor, epoll_event event);
    void listWaiting(Waiting* waiting);
    ArrivedConnection release(Waiting* waiting);
    void closeWaiting(Waiting* waiting) noexcept;
    void onWritable(Sending* sending);
    void closeSending(Sending* sending) noexcept;
    void failSending(Sending* sending, const streams::primitives::StreamError& error) noexcept;
    void close(Entry* entry) noexcept;
    void forgetEvents(Entry* entry) noexcept;

    void charge(Entry& entry, std::size_t memory) noexcept;
    bool makeRoomFor(Entry& growing, std::size_t more);
    std::vector<Entry*> slowestFirst(Entry& growing, std::size_t more, Clock::time_point now);
    void returnFreedMemory(Clock::time_point now);

    void expire(EntryList& list, std::chrono::milliseconds timeout, Clock::time_point now);
    void checkAnswerPaces(Clock::time_point now);
    Clock::time_point answerDeadline(Sending& sending, bool refresh);
    int waitMillis(std::optional<Clock::time_point> wakeAt) const;

    WaitLimits limits;
    int epollDescriptor;
    EntryList headList;
    EntryList bodyList;
    EntryList sendingList;
    // The earliest time an answer's deadline may have passed; none while no answer is held.
    std::optional<Clock::time_point> answersCheckAt;
    std::uint64_t held = 0;
    std::uint64_t heldPeakSinceTrim = 0;
    Clock::time_point lastTrim{};
    // What one receive may take. One buffer for every connection: a connection keeps only
    // the bytes that did arrive.
    std::vector<std::uint8_t> receiveBuffer;
    // Few enough that one pass over them, each a receive of up to 64 KiB, keeps a new
    // connection waiting no more than a millisecond or so.
    std::array<epoll_event, 64> events{};
    // The events of the current wait not handled yet.
    std::span<epoll_event> pendingEvents;
};

} // namespace korvo_http_transport::http1::waiting_set
