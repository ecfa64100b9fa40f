#include "korvo_http_transport/http1/transport.hpp"

#include "korvo_http_primitives/response.hpp"
#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/http1/time_limits.hpp"
#include "korvo_http_transport/response_output_stream.hpp"
#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "streams/types/buffered.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
using held_bytes::HeldBytes;
using time_limits::MinimumRate;
using time_limits::saturatingCast;
using unsent_answer::AnswerHandover;
using unsent_answer::FailureReport;
using unsent_answer::UnsentAnswer;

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

// The largest write that joins the head's pieces instead of going out with them: header names
// and values are far smaller, a body usually larger.
constexpr std::size_t GATHERED_PIECE_LIMIT = 1024;

// The connection's input: first the bytes the accept loop received, then the socket under
// the server's receive limits. Until the head has been read, each receive waits only for what
// is left of the head's time since the accept; after it, for the receive time-out, or less
// when the body has fallen behind its minimum rate; once the connection has switched
// protocols, for as long as it takes. A receive that runs out of time fails like any socket
// failure (code -1). A limit the socket refuses is simply not there; nothing better can be
// done.
class ConnectionInputStream {
public:
    ConnectionInputStream(SocketInputStream socketStream, HeldBytes received,
                          const task_pool::Http1TransportConfig& config,
                          Clock::time_point acceptedAt)
        : socketStream(std::move(socketStream))
        , received(std::move(received))
        , body{.allowance = saturatingCast<std::chrono::microseconds>(config.receiveTimeout),
               .rate = config.minimumBodyRate}
        , headDeadline(
              config.requestHeadTimeout.count() > 0
                  ? std::optional(time_limits::deadlineAfter(acceptedAt, config.requestHeadTimeout))
                  : std::nullopt) {}

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        if (buffer.empty()) {
            return std::uint32_t{0};
        }
        if (!received.empty()) {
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
        // Taken bytes give their memory back as they go: an upgraded connection may live long.
        auto count = static_cast<std::uint32_t>(
            received.takeFront(buffer.first(std::min<std::size_t>(buffer.size(), UINT32_MAX))));
        if (phase == Phase::BODY) {
            body.bytes += count;
        }
        return count;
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
            return std::max(saturatingCast<microseconds>(*headDeadline - Clock::now()), AT_ONCE);
        }
        return body.applies() ? body.timeLeft(Clock::now(), AT_ONCE) : body.allowance;
    }

    SocketInputStream socketStream;
    HeldBytes received;
    MinimumRate body; // its bytes: those received since the head was read
    std::optional<Clock::time_point> headDeadline;
    Phase phase = Phase::HEAD;
    std::chrono::microseconds appliedLimit{0}; // an accepted socket starts without one
    AtomicFlag upgraded;
};

// The connection's output. Until the response switches protocols, a send never waits: it
// takes what the socket takes at once, and keeps the rest in `unsent`, which later writes join
// and which the accept loop's thread finishes once the handler has returned. The head's many
// small writes are gathered and leave in one send with the first body piece. Only an answer
// that would keep more than a quarter of the loop's budget waits on the worker for its client,
// at the minimum rate, until it is back under that.
//
// After a switch of protocols every send waits as long as it must, up to `sendTimeout` (the
// limit the socket inherits from the listening socket): the new owner bounds its sends itself.
class ConnectionOutputStream {
public:
    ConnectionOutputStream(std::shared_ptr<Socket> socket,
                           const task_pool::Http1TransportConfig& config)
        : blockingStream(std::move(socket))
        , pace{.allowance = saturatingCast<std::chrono::microseconds>(config.sendTimeout),
               .rate = config.minimumSendRate}
        , keptLimit(config.heldBytesBudget == 0 ? SIZE_MAX : config.heldBytesBudget / 4)
        , appliedLimit(pace.allowance) {}

    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        if (switched.value.load()) {
            return blockingStream.writeToStream(buffer);
        }
        if (failure) {
            return *failure; // the connection is broken; nothing more reaches the client
        }
        auto count = static_cast<std::uint32_t>(buffer.size());
        // Once a send has left bytes behind, the socket is full: later writes join them.
        if ((gathering && buffer.size() <= GATHERED_PIECE_LIMIT) || socketFull) {
            unsent.append(buffer);
        } else if (auto failed = sendWhatFits(buffer); failed.present) {
            return failed.value;
        }
        if (unsent.size() > keptLimit) {
            if (auto failed = waitUntilKeptFits(keptLimit); failed.present) {
                return failed.value;
            }
        }
        return count;
    }

    streams::utils::OptionalError closeStream() { return blockingStream.closeStream(); }

    // The head of a response that does not switch protocols begins: its pieces are gathered.
    void headStarting() { gathering = true; }

    // The head, and the body piece of the same write if any, have been written: what is still
    // gathered goes out now. A failure here reaches no writer, so it waits to be reported.
    void headWritten() {
        gathering = false;
        if (!socketFull && !unsent.empty() && !failure) {
            HeldBytes gathered = std::move(unsent);
            if (auto failed = sendWhatFits(gathered.bytes()); failed.present) {
                failedUnreported = true;
            }
        }
    }

    // From now on every send waits; the new owner bounds its sends itself.
    void switchedProtocols() { switched.value.store(true); }

    bool hasSwitchedProtocols() const { return switched.value.load(); }
    bool hasUnsent() const { return !unsent.empty() && !failure; }
    // A failure that no writer has seen, and what it was.
    const std::optional<StreamError>& unreportedFailure() const {
        static const std::optional<StreamError> none;
        return failedUnreported ? failure : none;
    }

    // The rest of the answer, for the loop's thread to finish.
    UnsentAnswer release(FailureReport report) {
        return UnsentAnswer{
            .socket = blockingStream.socket,
            .unsent = std::move(unsent),
            .sent = pace.bytes,
            .firstByteAt = pace.startedAt,
            .report = report,
        };
    }

    // Bytes `release` gave out, back as they were.
    void takeBack(HeldBytes bytes) noexcept { unsent = std::move(bytes); }

    // Sends the rest of the answer on the worker, waiting as long as the pace allows; for
    // when the loop's thread has gone. A failure is kept for the report.
    streams::utils::OptionalError finishWaiting() {
        auto failed = waitUntilKeptFits(0);
        failedUnreported = failed.present;
        return failed;
    }

private:
    // Sends `unsent` and then `buffer` in one call, without waiting, and keeps what the socket
    // did not take. A failure is kept and returned.
    streams::utils::OptionalError sendWhatFits(std::span<const std::uint8_t> buffer) {
        if (!started) {
            started = true;
            pace.startedAt = Clock::now();
        }
        auto result =
            unsent_answer::sendAtOnce(blockingStream.socket->handle(), {unsent.bytes(), buffer});
        if (result.hasError()) {
            failure = result.error();
            return *failure;
        }
        std::size_t taken = result.count();
        pace.bytes += taken;
        std::size_t fromKept = std::min(taken, unsent.size());
        unsent.consume(fromKept);
        unsent.append(buffer.subspan(taken - fromKept));
        socketFull = !unsent.empty();
        return {};
    }

    // Sends kept bytes, each send waiting no longer than the pace allows, until at most
    // `limit` are left.
    streams::utils::OptionalError waitUntilKeptFits(std::size_t limit) {
        while (unsent.size() > limit) {
            applySendLimit();
            auto result = blockingStream.writeToStream(unsent.bytes());
            if (result.hasError()) {
                failure = result.error();
                return *failure;
            }
            pace.bytes += result.count();
            unsent.consume(result.count());
        }
        return {};
    }

    void applySendLimit() {
        auto limit = pace.applies() ? pace.timeLeft(Clock::now(), AT_ONCE) : pace.allowance;
        if (limit != appliedLimit) {
            (void)setSocketTimeLimit(blockingStream.socket->handle(), SO_SNDTIMEO, limit);
            appliedLimit = limit;
        }
    }

    SocketOutputStream blockingStream;
    MinimumRate pace; // its bytes: those the socket has taken since the answer's first send
    std::size_t keptLimit;
    std::chrono::microseconds appliedLimit;
    HeldBytes unsent;
    std::optional<StreamError> failure;
    bool failedUnreported = false;
    bool gathering = false;
    bool started = false;    // the answer's first send has been made
    bool socketFull = false; // a send has left bytes behind
    AtomicFlag switched;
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
        : socket(socket)
        , input(std::move(input))
        , output(std::move(socket), config) {}

    void headStarting(const StatusInfo& status) override {
        if (status != HttpStatus::SWITCHING_PROTOCOLS) {
            output.headStarting();
            return;
        }
        // The new protocol's messages must not wait for an acknowledgement of the last one.
        setOption(TCP_NODELAY, true);
        // The head goes out in many small writes; corked, they leave in one segment with the
        // first body piece instead of one segment each.
        setOption(TCP_CORK, true);
        // An upgraded client may stay silent for as long as it likes; only sends keep a limit.
        input->stream.switchedProtocols();
        output.switchedProtocols();
    }

    void headWritten() override {
        if (output.hasSwitchedProtocols()) {
            setOption(TCP_CORK, false);
            return;
        }
        output.headWritten();
    }

    std::shared_ptr<Socket> socket;
    std::shared_ptr<BufferedInput> input;
    ServerHttpResponse response;
    ConnectionOutputStream output;
    HttpResponseOutputStream<ConnectionOutputStream*> responseOutputStream{&output, response, this};
    // Set when the server writes the head because the handler did not.
    bool serverWroteHead = false;

private:
    void setOption(int option, bool on) {
        int value = on ? 1 : 0;
        // These only shape packets; a socket that refuses them sends the same bytes.
        (void)setsockopt(socket->handle(), IPPROTO_TCP, option, &value, sizeof(value));
    }
};

// Ends the serving step on every way out: breaks the response's tie to its own channel and
// ends the connection unless the response switched protocols. An answer the client has not
// taken yet goes to the loop's thread, which finishes and closes it as this step would have.
class ServingStep {
public:
    ServingStep(std::shared_ptr<ResponseChannel> channel, BufferedInput& input,
                AnswerHandover& answers)
        : channel(std::move(channel))
        , input(input)
        , answers(answers) {}
    ~ServingStep() {
        ServerHttpResponse& response = channel->response;
        response.outputStream.reset();
        if (response.status == HttpStatus::SWITCHING_PROTOCOLS) {
            return; // handed over: the handler has given the connection to its new owner
        }
        if (finishAnswer()) {
            return; // left to the loop's thread, which ends the connection
        }
        (void)input.closeStream(); // closing never fails
    }
    ServingStep(const ServingStep&) = delete;
    ServingStep& operator=(const ServingStep&) = delete;

    // The handler has failed, and that is logged: a later failure to send is not.
    void handlerFailed() { failed = true; }

private:
    // True when the rest of the answer has gone to the loop's thread.
    bool finishAnswer() noexcept {
        ConnectionOutputStream& output = channel->output;
        FailureReport report = failed                     ? FailureReport::NONE
                               : channel->serverWroteHead ? FailureReport::RESPONSE_HEADERS
                                                          : FailureReport::HANDLER_WRITE;
        if (output.hasUnsent()) {
            UnsentAnswer answer = output.release(report);
            if (answers.leave(answer)) {
                return true;
            }
            // The loop has ended: this worker finishes the answer itself.
            output.takeBack(std::move(answer.unsent));
            (void)output.finishWaiting(); // a failure is reported below
        }
        if (const auto& failure = output.unreportedFailure()) {
            reportFailedSend(report, *failure);
        }
        return false;
    }

    std::shared_ptr<ResponseChannel> channel;
    BufferedInput& input;
    AnswerHandover& answers;
    bool failed = false;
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
    channel.serverWroteHead = true;
    auto written = channel.responseOutputStream.writeHeaders();
    if (written.hasError()) {
        log::errorF("Failed to write response headers: %s", written.error().message);
    }
}

} // namespace

void reportFailedSend(FailureReport report, const StreamError& error) noexcept {
    try {
        switch (report) {
        case FailureReport::NONE:
            return;
        case FailureReport::RESPONSE_HEADERS:
            log::errorF("Failed to write response headers: %s", error.message);
            return;
        case FailureReport::HANDLER_WRITE:
            // Thrown, so that it carries a stack like the writer's failure it stands for.
            try {
                throw korvo_http_primitives::response::bodyWriteFailure(error);
            } catch (const platform::Exception& failure) {
                log::error("Exception thrown while handling request.", &failure);
            }
            return;
        }
    } catch (...) {
        // Out of memory for the report: the connection ends all the same.
    }
}

bool setSocketTimeLimit(int descriptor, int option, std::chrono::microseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>((limit - seconds).count());
    return setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

void handleClient(std::shared_ptr<Socket> clientSocket, HttpRequestHandler& requestHandler,
                  const task_pool::Http1TransportConfig& config, HeldBytes received,
                  Clock::time_point acceptedAt, AnswerHandover& answers) {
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
    ServingStep servingStep(channel, *bufferedInput, answers);
    try {
        serveRequest(request, *channel, requestHandler);
    } catch (const std::bad_alloc& failure) {
        // Exhausted memory is of the error kind, though it is a std::exception.
        servingStep.handlerFailed();
        log::errorF("Throwable error while handling request: %s", std::string(failure.what()));
        throw;
    } catch (const std::exception& exception) {
        servingStep.handlerFailed();
        log::error("Exception thrown while handling request.", &exception);
    } catch (const platform::Error& failure) {
        servingStep.handlerFailed();
        log::errorF("Throwable error while handling request: %s", failure.message());
        throw;
    } catch (...) {
        // Neither kind: treated as the error kind, the graver of the two.
        servingStep.handlerFailed();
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
