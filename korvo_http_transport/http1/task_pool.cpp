#include "korvo_http_transport/http1/task_pool.hpp"

#include "korvo_http_transport/http1/socket_failure.hpp"
#include "korvo_http_transport/http1/time_limits.hpp"
#include "korvo_http_transport/http1/waiting_set.hpp"
#include "logvane/log_functions.hpp"
#include "platform/exception.hpp"
#include "streams/types/socket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace korvo_http_transport::http1::task_pool {

namespace log = logvane::log_functions;

using korvo_http_primitives::address::ClientAddress;
using korvo_http_primitives::address::IPv4InternetAddress;
using socket_failure::throwSocketFailure;
using streams::types::socket::Socket;
using waiting_set::ArrivedConnection;
using waiting_set::Clock;

// A freshly accepted connection and the time of its accept.
struct AcceptedSocket {
    std::shared_ptr<Socket> socket;
    Clock::time_point acceptedAt;
};

namespace {

constexpr int LISTEN_BACKLOG = 1024;

// How long the accept loop leaves the backlog alone after running out of descriptors or
// memory.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// The most connections accepted in one pass: half the backlog, so that a flood of connections
// cannot keep the loop from the connections already waiting and from their deadlines, nor fill
// the backlog while the loop is busy with the bytes of others.
constexpr int MAX_ACCEPTS_PER_PASS = 512;

// Descriptors the accept loop leaves free for everything but connections: the workers' files,
// the stop's wake-up connection, the log's symbol tables. Once the connections reach into
// them, the oldest silent ones make room.
constexpr int DESCRIPTORS_SPARED_PER_WORKER = 4;
constexpr int DESCRIPTORS_SPARED = 32;

// How many silent connections are ended at a time when descriptors run short: enough that the
// next few accepts find room, few enough that the clients behind them in the backlog, whose
// places would be taken by the ended ones reconnecting, are not pushed out.
constexpr std::size_t ROOM_BATCH = 16;

sockaddr_in ipv4Address(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw platform::Exception("Not a numeric IPv4 address: \"" + host + "\"");
    }
    return address;
}

Socket openTcpSocket(int flags = 0) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (descriptor < 0) {
        throwSocketFailure("Failed to create a socket");
    }
    return Socket(descriptor);
}

ClientAddress localAddress(const Socket& socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throwSocketFailure("Failed to read the server socket's address");
    }
    IPv4InternetAddress address;
    std::memcpy(address.bytes.data(), &bound.sin_addr, address.bytes.size());
    address.port = ntohs(bound.sin_port);
    return ClientAddress::ofIPv4(address);
}

// What an accept that failed ran short of.
enum class Shortage : std::uint8_t { NONE, DESCRIPTORS, MEMORY };

// The next connection in the backlog, or -1 when there is none. A failure throws, and
// `shortage` tells whether it was for want of descriptors or memory.
int acceptDescriptor(const Socket& serverSocket, Shortage& shortage) {
    shortage = Shortage::NONE;
    while (true) {
        // Accepted sockets block; the waiting thread receives from them without waiting.
        int descriptor = ::accept4(serverSocket.handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (errno == EINTR) { // a signal is no failure of the accept
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        // Out of descriptors or memory, the connection stays queued and the next accept fails
        // at once the same way: without a rest, the loop would spin and flood the log with
        // warnings until some connection ends, which any client can bring about by opening
        // enough connections.
        if (errno == EMFILE || errno == ENFILE) {
            shortage = Shortage::DESCRIPTORS;
        } else if (errno == ENOBUFS || errno == ENOMEM) {
            shortage = Shortage::MEMORY;
        }
        throwSocketFailure("Failed to accept a connection");
    }
}

// The connections open at the moment, from their accept to the release of their descriptor,
// wherever they are: waiting, queued, served, finishing, or upgraded. Shared with the sockets,
// which may outlive the loop.
using OpenConnections = std::shared_ptr<std::atomic<int>>;

// `descriptor` owned by a socket object, which closes it on every way out, and counted among
// `open` until then.
std::shared_ptr<Socket> adoptDescriptor(int descriptor, const OpenConnections& open) {
    auto* socket = new (std::nothrow) Socket(descriptor);
    if (socket == nullptr) {
        ::close(descriptor);
        throw std::bad_alloc();
    }
    open->fetch_add(1);
    // The deleter runs, and so the socket is closed and uncounted, also if this throws.
    return std::shared_ptr<Socket>(socket, [open](Socket* closing) {
        delete closing;
        open->fetch_sub(1);
    });
}

// How many descriptors the process may have open at once: its soft limit.
int descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(limit.rlim_cur);
}

// The number of connections beyond which the loop makes room before it accepts more: the
// descriptor limit, less those the process had before it served any (descriptors are handed
// out lowest first, so the lowest free one counts them), less those spared for the rest.
int roomyConnectionCount(std::uint64_t workerCount) {
    int before = ::dup(STDIN_FILENO);
    if (before >= 0) {
        ::close(before);
    } else {
        before = 0;
    }
    int spared =
        DESCRIPTORS_SPARED + DESCRIPTORS_SPARED_PER_WORKER *
                                 static_cast<int>(std::min<std::uint64_t>(workerCount, 1024));
    return std::max(descriptorLimit() - before - spared, 1);
}

// Accepts what the backlog holds, up to MAX_ACCEPTS_PER_PASS connections, into `accepted`.
// Descriptors running short make room among the waiting connections first; when there is none
// to make, sets `resumeAt`: the backlog is left alone until then, while the connections
// already held are still served.
void acceptBacklog(const Socket& serverSocket, waiting_set::WaitingSet& waiting,
                   const OpenConnections& open, int roomyCount,
                   std::vector<AcceptedSocket>& accepted,
                   std::optional<Clock::time_point>& resumeAt) {
    for (int count = 0; count < MAX_ACCEPTS_PER_PASS; ++count) {
        int descriptor = -1;
        Shortage shortage = Shortage::NONE;
        try {
            descriptor = acceptDescriptor(serverSocket, shortage);
        } catch (const platform::Exception& failure) {
            log::warn("Failed to accept socket connection.", &failure);
            if (shortage == Shortage::DESCRIPTORS && waiting.makeRoom(ROOM_BATCH) > 0) {
                continue;
            }
            if (shortage != Shortage::NONE) {
                resumeAt = Clock::now() + ACCEPT_RETRY_PAUSE;
            }
            return;
        }
        if (descriptor < 0) {
            return;
        }
        log::traceF("Accepted a new socket.");
        accepted.push_back({adoptDescriptor(descriptor, open), Clock::now()});
        // Without descriptors kept free, a worker could not open the file its answer needs.
        if (open->load() >= roomyCount && waiting.makeRoom(ROOM_BATCH) == 0) {
            resumeAt = Clock::now() + ACCEPT_RETRY_PAUSE;
            return;
        }
    }
}

} // namespace

Http1TransportConfig defaultConfig() {
    return Http1TransportConfig{.host = "127.0.0.1", .port = 8080, .workerCount = 5};
}

TaskPoolHttp1Transport::TaskPoolHttp1Transport(
    std::shared_ptr<korvo_http_primitives::handler::HttpRequestHandler> requestHandler,
    Http1TransportConfig config)
    : Http1Transport(std::move(requestHandler), config.port)
    , config(std::move(config))
    , httpTaskPool(this->config.workerCount) {}

void TaskPoolHttp1Transport::runServer() {
    // Non-blocking, so that the loop accepts until the backlog is empty and then waits for
    // every socket at once.
    Socket serverSocket = openTcpSocket(SOCK_NONBLOCK);
    int reuse = 1;
    if (setsockopt(serverSocket.handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        throwSocketFailure("Failed to set address reuse on the server socket");
    }
    // Accepted sockets inherit the send limit, so a worker need not set it for every
    // connection.
    if (!transport::setSocketTimeLimit(
            serverSocket.handle(), SO_SNDTIMEO,
            time_limits::saturatingCast<std::chrono::microseconds>(config.sendTimeout))) {
        throwSocketFailure("Failed to set the send time limit of the server socket");
    }
    sockaddr_in address = ipv4Address(config.host, config.port);
    if (bind(serverSocket.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        throwSocketFailure("Failed to bind the server socket to " + config.host + ":" +
                           std::to_string(config.port));
    }
    log::debugF("Bound the server socket to %s", localAddress(serverSocket));
    if (listen(serverSocket.handle(), LISTEN_BACKLOG) != 0) {
        throwSocketFailure("Failed to listen on the server socket");
    }
    log::debug_("Server is now listening.");

    // The per-connection lines below use the format functions, whose level test comes first:
    // a plain log call builds its whole record even when it is dropped, which would cost the
    // single accept thread a large share of its time per connection.
    auto queueClient = [this](ArrivedConnection connection) {
        httpTaskPool.queueTask([this, connection = std::move(connection)]() mutable {
            transport::handleClient(std::move(connection.socket), *requestHandler, config,
                                    std::move(connection.received), connection.acceptedAt, answers);
        });
        log::traceF("Added handleClient() task to the task pool.");
    };

    {
        waiting_set::WaitingSet waiting({
            .requestHeadTimeout = config.requestHeadTimeout,
            .bufferedBodyTimeout = config.bufferedBodyTimeout,
            .bufferedBodyLimit = config.bufferedBodyLimit,
            .sendTimeout = config.sendTimeout,
            .minimumSendRate = config.minimumSendRate,
            .heldBytesBudget = config.heldBytesBudget == 0 ? UINT64_MAX : config.heldBytesBudget,
        });
        waiting.watchListeningSocket(serverSocket.handle(), true);
        waiting.watchHandover(answers.wakeDescriptor());
        // Read once: the service sets its limit before it starts.
        int roomyCount = roomyConnectionCount(config.workerCount);
        auto open = std::make_shared<std::atomic<int>>(0);
        std::optional<Clock::time_point> acceptResumesAt;
        std::vector<ArrivedConnection> arrived;
        std::vector<AcceptedSocket> justAccepted;

        // The flag is tested between passes only: a stop reaches the waiting loop through the
        // wake-up connection, which is accepted like any other before the loop ends.
        while (isRunning()) {
            log::traceF("Waiting to accept a new socket.");
            waiting_set::Woken woken = waiting.wait(acceptResumesAt, arrived);
            for (auto& connection : arrived) {
                queueClient(std::move(connection));
            }
            arrived.clear();
            if (woken.answersLeft) {
                for (auto& answer : answers.takeAll()) {
                    waiting.adopt(std::move(answer));
                }
            }
            if (acceptResumesAt && Clock::now() >= *acceptResumesAt) {
                acceptResumesAt.reset();
                waiting.watchListeningSocket(serverSocket.handle(), true);
            }
            // Tried after every pass, not only when the wait names the listening socket: with
            // many connections ready, epoll names each in turn, and new clients would wait in
            // the backlog for the listening socket's turn. An empty backlog costs one call.
            if (!acceptResumesAt) {
                acceptBacklog(serverSocket, waiting, open, roomyCount, justAccepted,
                              acceptResumesAt);
                if (acceptResumesAt) {
                    waiting.watchListeningSocket(serverSocket.handle(), false);
                }
            }
            // Received from only after the whole batch is accepted: by then the requests of
            // the first have often arrived, which spares them a round through the epoll set.
            for (auto& [socket, acceptedAt] : justAccepted) {
                if (auto ready = waiting.admit(std::move(socket), acceptedAt)) {
                    queueClient(std::move(*ready));
                }
            }
            justAccepted.clear();
        }
        // Answers left from now on are finished by their workers.
        answers.close();
    } // connections still held are closed here
    serverSocket.close();
    httpTaskPool.stop();
}

void TaskPoolHttp1Transport::stop() {
    Http1Transport::stop();
    try {
        // Always the loopback address, whatever the configured host.
        Socket wakeUp = openTcpSocket();
        sockaddr_in address = ipv4Address("127.0.0.1", port);
        if (connect(wakeUp.handle(), reinterpret_cast<const sockaddr*>(&address),
                    sizeof(address)) != 0) {
            throwSocketFailure("Failed to connect to 127.0.0.1:" + std::to_string(port));
        }
        wakeUp.close(); // shuts both directions down, then closes
    } catch (const platform::Exception& failure) {
        log::warn("Failed to send empty request to stop server.", &failure);
    }
}

} // namespace korvo_http_transport::http1::task_pool
