#pragma once

// The interface through which an application runs an HTTP server.

namespace korvo_http_transport::interfaces {

/// A server that an application starts and stops.
///
/// `start` serves on the calling thread and returns only when the server has stopped; a
/// failure to start (a socket that cannot be bound, say) passes out of it. `stop` is meant for
/// another thread while `start` runs.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace korvo_http_transport::interfaces
