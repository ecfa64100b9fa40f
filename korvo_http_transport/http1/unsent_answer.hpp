#pragma once

// An answer that a worker has written but its client has not taken yet, and the hand-over
// through which the worker leaves it to the accept loop's thread. A worker never waits for a
// client to read: its sends take what the socket takes at once, and what is left is finished
// by the loop's thread as the socket drains, so that a client that reads slowly, or not at
// all, holds memory under the loop's budget but never a worker.

#include "korvo_http_transport/http1/held_bytes.hpp"
#include "streams/types/socket.hpp"
#include "streams/utils.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvo_http_transport::http1::unsent_answer {

using Clock = std::chrono::steady_clock;

/// Which of the server's log lines a failed send of the rest reports: the one the worker would
/// have written had the send failed while it was still sending.
enum class FailureReport : std::uint8_t {
    /// The handler failed after its writes, and that is logged already.
    NONE,
    /// The head that the server wrote after the handler returned: "Failed to write response
    /// headers: %s".
    RESPONSE_HEADERS,
    /// A write of the handler, through the body writer: "Exception thrown while handling
    /// request." with the writer's failure.
    HANDLER_WRITE,
};

/// The rest of one answer, with the connection it goes to. Whoever holds it owns the
/// connection; dropping it closes the connection once no stream uses the socket.
struct UnsentAnswer {
    std::shared_ptr<streams::types::socket::Socket> socket;
    held_bytes::HeldBytes unsent;
    /// The bytes of the answer the socket has taken so far.
    std::uint64_t sent = 0;
    /// When its first byte was sent: the answer's pace counts from then.
    Clock::time_point firstByteAt;
    FailureReport report = FailureReport::NONE;
};

/// Sends `pieces` in order in one call, taking what the socket takes without waiting: the
/// count (0 when the socket's buffer is full), or the socket's error ("Socket error: " and the
/// system's text, code -1). A peer that has gone makes it fail instead of raising SIGPIPE.
streams::utils::CountResult sendAtOnce(int descriptor,
                                       std::initializer_list<std::span<const std::uint8_t>> pieces);

/// Where workers leave unsent answers for the loop's thread, which is woken by the descriptor
/// `wakeDescriptor` turning readable.
///
/// Thread safety: `leave` and `close` from any thread; `takeAll` from the loop's thread.
class AnswerHandover {
public:
    /// Throws `platform::Exception` when the wake-up descriptor cannot be made.
    AnswerHandover();
    ~AnswerHandover();
    AnswerHandover(const AnswerHandover&) = delete;
    AnswerHandover& operator=(const AnswerHandover&) = delete;

    /// Leaves `answer` to the loop's thread. False, with `answer` as it was, when the loop has
    /// ended or the answer cannot be queued: the caller then finishes it itself.
    bool leave(UnsentAnswer& answer) noexcept;

    /// Every answer left since the last call.
    std::vector<UnsentAnswer> takeAll();

    /// Readable while answers are waiting.
    int wakeDescriptor() const noexcept { return eventDescriptor; }

    /// The loop has ended: answers left from now on stay with their workers.
    void close();

private:
    int eventDescriptor;
    std::mutex mutex;
    std::vector<UnsentAnswer> answers; // guarded by mutex
    bool closed = false;               // guarded by mutex
};

} // namespace korvo_http_transport::http1::unsent_answer
