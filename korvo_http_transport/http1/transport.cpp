#include "korvo_http_transport/http1/transport.hpp"

#include "korvo_http_primitives/response.hpp"
#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/response_output_stream.hpp"
#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "streams/types/buffered.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>

namespace korvo_http_transport::http1::transport {

namespace log = logvane::log_functions;

using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_primitives::response::StatusInfo;
using response_output_stream::HttpResponseOutputStream;
using streams::types::socket::Socket;
using streams::types::socket::SocketInputStream;
using streams::types::socket::SocketOutputStream;

Http1Transport::Http1Transport(std::shared_ptr<HttpRequestHandler> requestHandler,
                               std::uint16_t port)
    : requestHandler(std::move(requestHandler))
    , port(port) {
    if (this->requestHandler == nullptr) {
        platform::assertFailure("Http1Transport needs a request handler.");
    }
}

bool Http1Transport::isRunning() const {
    return running.load();
}

void Http1Transport::start() {
    log::infoF("Starting Http1Transport server on port %d.", port);
    running.store(true);
    runServer();
}

void Http1Transport::stop() {
    log::infoF("Stopping Http1Transport server on port %d.", port);
    running.store(false);
}

namespace {

using Clock = std::chrono::steady_clock;

// A flag that another thread may set. Moving it is only for placing its owner, before any
// other thread sees it.
struct AtomicFlag {
    AtomicFlag() = default;
    AtomicFlag(AtomicFlag&& other) noexcept
        : value(other.value.load()) {}
    std::atomic<bool> value = false;
};

// Past a deadline a receive or send still moves what it can at once, but waits no longer than
// a microsecond (zero would mean no limit at all).
constexpr std::chrono::microseconds AT_ONCE(1);

// A transfer that must keep an average rate after a first allowance: each byte moved earns
// 1/rate of a second more. A client that keeps up earns time far faster than the clock runs,
// so its limit stays at the allowance and no socket option has to change.
struct MinimumRate {
    std::chrono::microseconds allowance;
    std::uint64_t rate; // 0 is none
    Clock::time_point startedAt{};
    std::uint64_t bytes = 0;

    bool applies() const { return rate != 0 && allowance.count() != 0; }

    // The longest the next receive or send may wait: what is left of the transfer's time, at
    // least `AT_ONCE` and at most the allowance.
    std::chrono::microseconds timeLeft(Clock::time_point now) const {
        auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(aheadUntil() + allowance - now);
        return std::clamp(left, AT_ONCE, allowance);
    }

    // Until then the transfer is ahead of its rate, and its limit is the whole allowance.
    Clock::time_point aheadUntil() const {
        // Bounded, so that no count of bytes overflows the duration.
        double earnedSeconds =
            std::min(static_cast<double>(bytes) / static_cast<double>(rate), 1e9);
        return startedAt + std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::duration<double>(earnedSeconds));
    }
};

// The time a response's sends are paced by: the clock's last tick, at most a few milliseconds
// old, is plenty for limits of seconds and costs a fraction of the exact time, on every write.
// It counts from the same origin as `Clock`.
Clock::time_point coarseNow() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return Clock::time_point(std::chrono::seconds(now.tv_sec) +
                             std::chrono::nanoseconds(now.tv_nsec));
}

// The connection's input: first the bytes the accept loop received, then the socket under
// the server's receive limits. Until the head has been read, each receive waits only for what
// is left of the head's time since the accept; after it, for the receive time-out, or less
// when the body has fallen behind its minimum rate; once the connection has switched
// protocols, for as long as it takes. A receive that runs out of time fails like any socket
// failure (code -1). A limit the socket refuses is simply not there; nothing better can be
// done.
class ConnectionInputStream {
public:
    ConnectionInputStream(SocketInputStream socketStream, std::vector<std::uint8_t> received,
                          const task_pool::Http1TransportConfig& config,
                          Clock::time_point acceptedAt)
        : socketStream(std::move(socketStream))
        , received(std::move(received))
        , body{.allowance = config.receiveTimeout, .rate = config.minimumBodyRate}
        , headDeadline(config.requestHeadTimeout.count() > 0
                           ? std::optional(acceptedAt + config.requestHeadTimeout)
                           : std::nullopt) {}

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        if (buffer.empty()) {
            return std::uint32_t{0};
        }
        if (consumed < received.size()) {
            return readReceived(buffer);
        }
        applyReceiveLimit();
        auto result = socketStream.readFromStream(buffer);
        if (!result.hasError()) {
            body.bytes += result.count();
        }
        return result;
    }

    streams::utils::OptionalError closeStream() { return socketStream.closeStream(); }

    void headRead() {
        phase = Phase::BODY;
        body.startedAt = Clock::now();
        body.bytes = 0;
    }

    // May be called on another thread than the one reading.
    void switchedProtocols() { upgraded.value.store(true); }

private:
    enum class Phase : std::uint8_t { HEAD, BODY };

    std::uint32_t readReceived(std::span<std::uint8_t> buffer) {
        auto count = std::min(buffer.size(), received.size() - consumed);
        std::memcpy(buffer.data(), received.data() + consumed, count);
        consumed += count;
        if (consumed == received.size()) {
            // An upgraded connection may live long; its first bytes need not.
            std::vector<std::uint8_t>().swap(received);
            consumed = 0;
        }
        if (phase == Phase::BODY) {
            body.bytes += count;
        }
        return static_cast<std::uint32_t>(count);
    }

    void applyReceiveLimit() {
        auto limit = currentReceiveLimit();
        if (limit != appliedLimit) {
            (void)setSocketTimeLimit(socketStream.socket->handle(), SO_RCVTIMEO, limit);
            appliedLimit = limit;
        }
    }

    // Zero waits for ever.
    std::chrono::microseconds currentReceiveLimit() const {
        using std::chrono::microseconds;
        if (upgraded.value.load()) {
            return microseconds(0);
        }
        if (phase == Phase::HEAD) {
            if (!headDeadline) {
                return microseconds(0);
            }
            return std::max(std::chrono::duration_cast<microseconds>(*headDeadline - Clock::now()),
                            AT_ONCE);
        }
        return body.applies() ? body.timeLeft(Clock::now()) : body.allowance;
    }

    SocketInputStream socketStream;
    std::vector<std::uint8_t> received;
    std::size_t consumed = 0;
    MinimumRate body; // its bytes: those received since the head was read
    std::optional<Clock::time_point> headDeadline;
    Phase phase = Phase::HEAD;
    std::chrono::microseconds appliedLimit{0}; // an accepted socket starts without one
    AtomicFlag upgraded;
};

// The connection's output: the socket, whose sends wait no longer than `sendTimeout` each (the
// limit it inherits from the listening socket) and no longer than the response's minimum rate
// allows from its first write on. A send that runs out of time fails like any socket failure.
class ConnectionOutputStream {
public:
    ConnectionOutputStream(SocketOutputStream socketStream,
                           const task_pool::Http1TransportConfig& config)
        : socketStream(std::move(socketStream))
        , response{.allowance = config.sendTimeout, .rate = config.minimumSendRate}
        , appliedLimit(config.sendTimeout) {}

    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        if (response.applies() && !handedOver.value.load()) {
            applySendLimit();
        }
        auto result = socketStream.writeToStream(buffer);
        if (!result.hasError()) {
            response.bytes += result.count();
        }
        return result;
    }

    streams::utils::OptionalError closeStream() { return socketStream.closeStream(); }

    // The connection's new owner bounds its sends itself; each waits `sendTimeout` again.
    void switchedProtocols() {
        handedOver.value.store(true);
        if (appliedLimit != response.allowance) {
            (void)setSocketTimeLimit(socketStream.socket->handle(), SO_SNDTIMEO,
                                     response.allowance);
        }
    }

private:
    void applySendLimit() {
        auto now = coarseNow();
        if (!started) {
            response.startedAt = now;
            aheadUntil = now;
            started = true;
        }
        // Earned time only grows, so a response still within what it had earned at the last
        // look keeps the whole allowance, as applied.
        if (now <= aheadUntil && appliedLimit == response.allowance) {
            return;
        }
        aheadUntil = response.aheadUntil();
        auto limit = response.timeLeft(now);
        if (limit != appliedLimit) {
            (void)setSocketTimeLimit(socketStream.socket->handle(), SO_SNDTIMEO, limit);
            appliedLimit = limit;
        }
    }

    SocketOutputStream socketStream;
    MinimumRate response; // its bytes: those sent since its first write
    bool started = false;
    Clock::time_point aheadUntil;
    std::chrono::microseconds appliedLimit;
    AtomicFlag handedOver;
};

using BufferedInput = streams::types::buffered::BufferedInputStream<ConnectionInputStream>;

// The response side of one connection. The response's output stream adapter shares this
// object, so after an upgrade the response stream, the response it reads and the socket live
// as long as the new owner holds the adapter. The response's own reference to the adapter is
// dropped when the serving step ends (see ~ServingStep), or the two would keep each other
// alive for ever.
class ResponseChannel : public response_output_stream::ResponseHeadListener {
public:
    ResponseChannel(std::shared_ptr<Socket> socket, std::shared_ptr<BufferedInput> input,
                    const task_pool::Http1TransportConfig& config)
        : socket(std::move(socket))
        , input(std::move(input))
        , output(SocketOutputStream(this->socket), config) {}

    void headStarting(const StatusInfo& status) override {
        // The head goes out in many small writes; corked, they leave in one segment with the
        // first body piece instead of one segment each.
        setCork(true);
        // An upgraded client may stay silent for as long as it likes; only sends keep a limit.
        if (status == HttpStatus::SWITCHING_PROTOCOLS) {
            input->stream.switchedProtocols();
            output.switchedProtocols();
            // The new protocol's messages are small and each must leave at once, not wait for
            // the acknowledgement of the one before it (which the peer may delay by 40 ms). A
            // socket that refuses it is only slower.
            int noDelay = 1;
            (void)setsockopt(socket->handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        }
    }

    void headWritten() override { setCork(false); }

    std::shared_ptr<Socket> socket;
    std::shared_ptr<BufferedInput> input;
    ServerHttpResponse response;
    ConnectionOutputStream output;
    HttpResponseOutputStream<ConnectionOutputStream*> responseOutputStream{&output, response, this};

private:
    void setCork(bool on) {
        int value = on ? 1 : 0;
        // Corking only saves packets; a socket that refuses it sends the same bytes.
        (void)setsockopt(socket->handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
    }
};

// Ends the serving step on every way out: breaks the response's tie to its own channel and
// closes the socket unless the response switched protocols.
class ServingStep {
public:
    ServingStep(std::shared_ptr<ResponseChannel> channel, BufferedInput& input)
        : channel(std::move(channel))
        , input(input) {}
    ~ServingStep() {
        ServerHttpResponse& response = channel->response;
        response.outputStream.reset();
        if (response.status == HttpStatus::SWITCHING_PROTOCOLS) {
            return; // handed over: the handler has given the connection to its new owner
        }
        (void)input.closeStream(); // closing never fails
    }
    ServingStep(const ServingStep&) = delete;
    ServingStep& operator=(const ServingStep&) = delete;

private:
    std::shared_ptr<ResponseChannel> channel;
    BufferedInput& input;
};

void serveRequest(ServerHttpRequest& request, ResponseChannel& channel,
                  HttpRequestHandler& requestHandler) {
    ServerHttpResponse& response = channel.response;
    requestHandler.handle(request, response);
    log::debugF("%s %s -> %d %s", request.method, request.url, response.status.code,
                response.status.text);
    if (channel.responseOutputStream.areHeadersFlushed()) {
        return;
    }
    // A format call: its level test comes before the record is built (once per request).
    log::traceF("Flushing response headers because they weren't flushed by the request handler.");
    auto written = channel.responseOutputStream.writeHeaders();
    if (written.hasError()) {
        log::errorF("Failed to write response headers: %s", written.error().message);
    }
}

} // namespace

bool setSocketTimeLimit(int descriptor, int option, std::chrono::microseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>((limit - seconds).count());
    return setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

void handleClient(std::shared_ptr<Socket> clientSocket, HttpRequestHandler& requestHandler,
                  const task_pool::Http1TransportConfig& config, std::vector<std::uint8_t> received,
                  Clock::time_point acceptedAt) {
    auto bufferedInput = std::make_shared<BufferedInput>(ConnectionInputStream(
        SocketInputStream(clientSocket), std::move(received), config, acceptedAt));

    ClientAddress addr = getAddress(*clientSocket);
    log::traceF("Got request from client: %s", addr);

    auto result = readHttpRequest(bufferedInput, std::move(addr));
    if (result.hasError()) {
        const StreamError& error = result.error();
        if (error.code != -1) {
            log::warnF("Failed to read request: %s", error.message);
        }
        (void)bufferedInput->closeStream(); // closing never fails
        return;
    }
    bufferedInput->stream.headRead();
    ServerHttpRequest request = std::move(result).request();

    auto channel = std::make_shared<ResponseChannel>(clientSocket, bufferedInput, config);
    channel->response.outputStream = streams::interfaces::outputStreamObjectFor(
        std::shared_ptr<HttpResponseOutputStream<ConnectionOutputStream*>>(
            channel, &channel->responseOutputStream));
    ServingStep servingStep(channel, *bufferedInput);
    try {
        serveRequest(request, *channel, requestHandler);
    } catch (const std::bad_alloc& failure) {
        // Exhausted memory is of the error kind, though it is a std::exception.
        log::errorF("Throwable error while handling request: %s", std::string(failure.what()));
        throw;
    } catch (const std::exception& exception) {
        log::error("Exception thrown while handling request.", &exception);
    } catch (const platform::Error& failure) {
        log::errorF("Throwable error while handling request: %s", failure.message());
        throw;
    } catch (...) {
        // Neither kind: treated as the error kind, the graver of the two.
        log::errorF("Throwable error while handling request: %s",
                    std::string("a failure of unknown type"));
        throw;
    }
}

ClientAddress getAddress(const Socket& socket) {
    using namespace korvo_http_primitives::address;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(socket.handle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return ClientAddress::unknown();
    }
    switch (peer.ss_family) {
    case AF_INET: {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(peer);
        IPv4InternetAddress address;
        std::memcpy(address.bytes.data(), &ipv4.sin_addr, address.bytes.size());
        address.port = ntohs(ipv4.sin_port);
        return ClientAddress::ofIPv4(address);
    }
    case AF_INET6: {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(peer);
        IPv6InternetAddress address;
        std::memcpy(address.bytes.data(), &ipv6.sin6_addr, address.bytes.size());
        address.port = ntohs(ipv6.sin6_port);
        return ClientAddress::ofIPv6(address);
    }
    case AF_UNIX: {
        const auto& local = reinterpret_cast<const sockaddr_un&>(peer);
        auto pathLength =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(local.sun_path, strnlen(local.sun_path, pathLength));
        return ClientAddress::ofUnixSocket(UnixSocketAddress{std::move(path)});
    }
    default:
        return ClientAddress::unknown();
    }
}

} // namespace korvo_http_transport::http1::transport
