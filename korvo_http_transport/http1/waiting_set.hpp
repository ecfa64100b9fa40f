#pragma once

// The connections that the accept loop has accepted but whose requests have not arrived yet,
// and the one epoll instance on which the loop's thread waits for them and for new
// connections. A connection leaves the set for a worker only once its request is there, so a
// client that is silent, slow or gone never holds a worker; one that misses its deadline is
// closed here.

#include "korvo_http_transport/http1/request_scanner.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/epoll.h>
#include <vector>

namespace korvo_http_transport::http1::waiting_set {

using Clock = std::chrono::steady_clock;

/// A connection ready for a worker: its descriptor, every byte received from it so far, and
/// when it was accepted. Whoever holds it owns the descriptor.
struct ArrivedConnection {
    int descriptor = -1;
    std::vector<std::uint8_t> received;
    Clock::time_point acceptedAt;
};

/// How long a connection may wait, and for how much body. A time of zero is no limit.
struct WaitLimits {
    /// From the accept to the head's empty line.
    std::chrono::milliseconds requestHeadTimeout{0};
    /// From the head's end to the end of a body that is waited for.
    std::chrono::milliseconds bufferedBodyTimeout{0};
    /// The largest body waited for (see `RequestScanner`).
    std::uint64_t bufferedBodyLimit = 0;
};

/// Holds each waiting connection with a few words of bookkeeping, and the bytes it has sent
/// once it has sent any. A connection is received from with `MSG_DONTWAIT` only, so its socket
/// stays blocking for the worker that takes it over.
///
/// Deadlines of one kind all have the same length, so each kind is a list in order of start:
/// the first entry is always the next to expire, which makes expiry and the wait's time-out
/// O(1). A connection past its deadline is shut down and closed with nothing sent.
///
/// Failures: the constructor and `wait` throw `platform::Exception` when epoll itself fails;
/// the destructor closes every connection still waiting. One thread only.
class WaitingSet {
public:
    explicit WaitingSet(WaitLimits limits);
    ~WaitingSet();
    WaitingSet(const WaitingSet&) = delete;
    WaitingSet& operator=(const WaitingSet&) = delete;

    /// Watches the listening socket `descriptor` for connections to accept, or stops watching
    /// it for now (`watching` false).
    void watchListeningSocket(int descriptor, bool watching);

    /// Takes over a freshly accepted connection and tries a receive at once, since its request
    /// has usually arrived with it already. Returns the connection when it is ready for a
    /// worker; otherwise it waits here (or, when its socket has failed, is closed).
    std::optional<ArrivedConnection> admit(int descriptor, Clock::time_point acceptedAt);

    /// Waits for a new connection or for bytes on waiting ones, no longer than the earliest
    /// deadline or `wakeAt`; receives what has come, appends the connections now ready to
    /// `arrived`, and closes those past their deadlines. True when the listening socket has a
    /// connection to accept.
    bool wait(std::optional<Clock::time_point> wakeAt, std::vector<ArrivedConnection>& arrived);

private:
    struct Waiting;

    // A list of waiting connections in the order their deadlines started.
    struct DeadlineList {
        Waiting* first = nullptr;
        Waiting* last = nullptr;
        void append(Waiting* waiting) noexcept;
        void remove(Waiting* waiting) noexcept;
    };

    enum class Received : std::uint8_t { WAITING, READY, FAILED };

    Received receiveInto(Waiting& waiting);
    bool watch(int operation, Waiting& waiting);
    ArrivedConnection release(Waiting* waiting);
    void closeAndForget(Waiting* waiting) noexcept;
    void expire(DeadlineList& list, std::chrono::milliseconds timeout, Clock::time_point now);
    int waitMillis(std::optional<Clock::time_point> wakeAt) const;

    WaitLimits limits;
    int epollDescriptor;
    DeadlineList headList;
    DeadlineList bodyList;
    // What one receive may take. One buffer for every connection: a connection keeps only
    // the bytes that did arrive.
    std::vector<std::uint8_t> receiveBuffer;
    std::array<epoll_event, 256> events{};
};

} // namespace korvo_http_transport::http1::waiting_set
