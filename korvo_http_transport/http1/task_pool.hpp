#pragma once

// The HTTP/1.1 transport that serves each accepted connection on a worker pool, and its
// configuration.
//
//     auto config = defaultConfig();
//     config.port = 8080;
//     TaskPoolHttp1Transport transport(handler, config);
//     transport.start(); // serves until another thread calls stop()

#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_transport/http1/transport.hpp"
#include "korvo_http_transport/http1/unsent_answer.hpp"
#include "platform/task_pool.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace korvo_http_transport::http1::task_pool {

using namespace std::chrono_literals;

/// What a `TaskPoolHttp1Transport` listens on, how many workers serve, and how long a
/// connection may take. A plain value.
struct Http1TransportConfig {
    /// Numeric IPv4 address to listen on; names are not looked up.
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t workerCount = 0;

    // Without time limits, as many stalled clients as there are workers would stop the
    // service for good. A connection therefore waits for its request on the accept loop's
    // thread, and reaches a worker only once the bytes it needs are there. A time limit of 0
    // is no limit.

    /// The whole request head must arrive within this time of the accept, or the connection is
    /// closed, unanswered, without having taken a worker. Ten seconds is ample for any real
    /// client's head, which comes in one piece.
    std::chrono::milliseconds requestHeadTimeout = 10s;
    /// The longest body that is received before a worker takes the request up; a larger one is
    /// read by the handler on the worker, if at all. 64 KiB holds the form and JSON bodies of
    /// ordinary APIs (the guest-list service accepts none larger), and a waiting connection
    /// holds only the bytes its client has actually sent. 0 waits for no body.
    std::uint64_t bufferedBodyLimit = 64 * 1024;
    /// Such a body must arrive within this time of the head's end, like the head itself.
    /// Ten seconds allow even 64 KiB over a slow mobile link, and the second that clients
    /// sending "Expect: 100-continue" wait for an answer this server never sends.
    std::chrono::milliseconds bufferedBodyTimeout = 10s;
    /// After the head, the longest a receive on a worker waits for data. A connection whose
    /// response head switches protocols has no receive limit from then on.
    std::chrono::milliseconds receiveTimeout = 10s;
    /// A body read on a worker must keep this average rate, in bytes per second, counted from
    /// the head's end after a first allowance of `receiveTimeout` (each byte earns 1/rate of a
    /// second more); without it, one byte a little faster than every `receiveTimeout` would
    /// hold a worker for as long as the declared length lasts. 1 KiB/s is far below any real
    /// link and far above a trickle. 0, or a `receiveTimeout` of 0, is no rate limit.
    std::uint64_t minimumBodyRate = 1024;
    /// A worker never waits for a client to take its answer: what the socket does not take at
    /// once is finished by the loop's thread. The answer must be taken within this time of its
    /// first byte, or, with `minimumSendRate`, at that average rate after this allowance.
    /// After a switch of protocols it is the longest one send of the new owner waits.
    std::chrono::milliseconds sendTimeout = 10s;
    /// An answer must be taken at this average rate, in bytes per second, counted from its
    /// first byte after a first allowance of `sendTimeout`, as a body read on a worker must
    /// arrive; without it, a client that takes a byte now and then would keep its answer, and
    /// the memory it holds, for as long as the answer lasts. It measures what the client has
    /// taken, not what the socket's buffers hold for it. 0, or a `sendTimeout` of 0, is no
    /// rate limit: then an answer whose client takes nothing for `sendTimeout` is ended.
    std::uint64_t minimumSendRate = 1024;
    /// The most memory the loop's thread holds for all its connections together: the bytes
    /// of the requests that are still arriving and of the answers their clients have not
    /// taken yet. Past it, the connections whose clients send or take their bytes slowest are
    /// ended, unanswered and unlogged, as a missed deadline is; one whose whole request or
    /// answer is a few KiB goes only when no larger one is left. 64 MiB holds a thousand
    /// buffered bodies of the largest size at once, or a dozen answers of a party of 5 MB to
    /// slow readers, which no real load here comes near; without a bound, enough
    /// connections could hold any amount of memory. A quarter of it is the most one answer
    /// keeps in memory: the rest of a larger one waits for its client on the worker. 0 is no
    /// bound.
    std::uint64_t heldBytesBudget = 64 * 1024 * 1024;
};

/// Host "127.0.0.1", port 8080, 5 workers, and the limits above.
Http1TransportConfig defaultConfig();

/// Listens on `config.host` and `config.port` (IPv4, address reuse on, backlog 1024) on the
/// thread that calls `start`, and queues every accepted connection on a pool of
/// `config.workerCount` workers, which serve it with `handleClient`.
///
/// A connection is queued only once its request has arrived (see `RequestScanner` for what
/// that takes): until then it waits on the loop's own thread, which waits for new connections
/// and for bytes on every waiting one at once (epoll), so a client that is silent or slow never
/// holds a worker. One that misses `requestHeadTimeout` or `bufferedBodyTimeout` is closed
/// there, unanswered and unlogged.
///
/// `stop` clears the running flag and wakes the blocked accept with a connection of its own to
/// 127.0.0.1 on the configured port; the loop then closes the listening socket and stops the
/// pool: requests being served finish, connections still queued are dropped unanswered.
///
/// A failure to create, bind or listen on the socket passes out of `start`; a failed accept is
/// logged at WARN and the loop goes on. Thread safety as `Http1Transport`.
class TaskPoolHttp1Transport : public transport::Http1Transport {
public:
    /// The workers are started and waiting when the constructor returns.
    TaskPoolHttp1Transport(
        std::shared_ptr<korvo_http_primitives::handler::HttpRequestHandler> requestHandler,
        Http1TransportConfig config);

    void runServer() override;
    void stop() override;

private:
    // Declared before the pool, which joins its workers when destroyed: a connection still
    // being served reads the configuration until it ends.
    Http1TransportConfig config;
    // Where workers leave the answers their clients have not taken; declared before the pool
    // for the same reason.
    unsent_answer::AnswerHandover answers;
    platform::TaskPool httpTaskPool;
};

} // namespace korvo_http_transport::http1::task_pool
