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
    // service for good.

    /// The whole request head must arrive within this time of a worker taking up the
    /// connection; each receive waits only for the time that is left.
    std::chrono::milliseconds requestHeadTimeout = 10s;
    /// After the head, the longest a receive waits for data. A connection whose response head
    /// switches protocols has no receive limit from then on.
    std::chrono::milliseconds receiveTimeout = 10s;
    /// The longest a send waits, so that a client that stops reading cannot hold a worker.
    std::chrono::milliseconds sendTimeout = 10s;
};

/// Host "127.0.0.1", port 8080, 5 workers, 10-second time limits.
Http1TransportConfig defaultConfig();

/// Listens on `config.host` and `config.port` (IPv4, address reuse on, backlog 1024) on the
/// thread that calls `start`, and queues every accepted connection on a pool of
/// `config.workerCount` workers, which serve it with `handleClient`.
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
    platform::TaskPool httpTaskPool;
};

} // namespace korvo_http_transport::http1::task_pool
