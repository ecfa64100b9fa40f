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

// The connection's socket input under the server's receive time limits: until the head has
// been read, each receive waits only for what is left of the head's time; after it, for the
// configured receive time-out. A receive that runs out of time fails like any socket failure
// (code -1). A limit the socket refuses is simply not there; nothing better can be done.
class TimedSocketInputStream {
public:
    TimedSocketInputStream(SocketInputStream socketStream, Clock::time_point headDeadline)
        : socketStream(std::move(socketStream))
        , headDeadline(headDeadline) {}

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        if (headDeadline && !buffer.empty()) {
            // Past the deadline a receive still takes what has already arrived, but waits no
            // longer than a microsecond (zero would mean no limit at all).
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(*headDeadline - Clock::now());
            (void)setSocketTimeLimit(socketStream.socket->handle(), SO_RCVTIMEO,
                                     std::max(left, std::chrono::microseconds(1)));
        }
        return socketStream.readFromStream(buffer);
    }

    streams::utils::OptionalError closeStream() { return socketStream.closeStream(); }

    void headRead(std::chrono::microseconds receiveTimeout) {
        headDeadline.reset();
        (void)setSocketTimeLimit(socketStream.socket->handle(), SO_RCVTIMEO, receiveTimeout);
    }

private:
    SocketInputStream socketStream;
    std::optional<Clock::time_point> headDeadline;
};

using BufferedInput = streams::types::buffered::BufferedInputStream<TimedSocketInputStream>;

// The response side of one connection. The response's output stream adapter shares this
// object, so after an upgrade the response stream, the response it reads and the socket live
// as long as the new owner holds the adapter. The response's own reference to the adapter is
// dropped when the serving step ends (see ~ServingStep), or the two would keep each other
// alive for ever.
class ResponseChannel : public response_output_stream::ResponseHeadListener {
public:
    explicit ResponseChannel(std::shared_ptr<Socket> socket)
        : socket(std::move(socket)) {}

    void headStarting(const StatusInfo& status) override {
        // The head goes out in many small writes; corked, they leave in one segment with the
        // first body piece instead of one segment each.
        setCork(true);
        // An upgraded client may stay silent for as long as it likes; only sends keep a limit.
        if (status == HttpStatus::SWITCHING_PROTOCOLS) {
            (void)setSocketTimeLimit(socket->handle(), SO_RCVTIMEO, std::chrono::microseconds(0));
        }
    }

    void headWritten() override { setCork(false); }

    std::shared_ptr<Socket> socket;
    ServerHttpResponse response;
    HttpResponseOutputStream<SocketOutputStream> responseOutputStream{SocketOutputStream(socket),
                                                                      response, this};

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
                  const task_pool::Http1TransportConfig& config) {
    auto headDeadline = Clock::now() + config.requestHeadTimeout;
    auto bufferedInput = std::make_shared<BufferedInput>(
        TimedSocketInputStream(SocketInputStream(clientSocket), headDeadline));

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
    bufferedInput->stream.headRead(config.receiveTimeout);
    ServerHttpRequest request = std::move(result).request();

    auto channel = std::make_shared<ResponseChannel>(clientSocket);
    channel->response.outputStream = streams::interfaces::outputStreamObjectFor(
        std::shared_ptr<HttpResponseOutputStream<SocketOutputStream>>(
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
