// WebSocket echo client for load runs against any echo server.
//
// Two measurements:
//   latency     one connection sends a text message, waits for its echo, and records the round
//               trip; after --warmup unrecorded round trips, --round-trips recorded ones.
//   throughput  --connections connections spread over --threads epoll threads, each keeping
//               --window messages in flight (a new one leaves as each echo arrives), for
//               --duration seconds after a second of warm-up.
//
//   websocket_bench --target HOST:PORT --mode latency [--size BYTES] [--round-trips N]
//                   [--warmup N]
//   websocket_bench --target HOST:PORT --mode throughput [--size BYTES] [--connections N]
//                   [--threads N] [--window N] [--duration SECONDS]
//
// Every message is a masked text frame of --size bytes (default 100), as a browser sends it,
// and every echo must come back as one unfragmented text frame with the same bytes; anything
// else, a refused upgrade or a closed connection counts as an error and ends that connection.
// The client offers no extension, so no server compresses. Prints one line:
//   latency:    round_trips=N size=N p50_ms=L p99_ms=L max_ms=L errors=N
//   throughput: messages=N seconds=S mps=R connections=N errors=N

#include "korvo_http_websockets/tests/client_frame.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { LATENCY, THROUGHPUT };

struct Options {
    sockaddr_in target{};
    Mode mode = Mode::LATENCY;
    std::size_t size = 100;
    std::uint32_t roundTrips = 300;
    std::uint32_t warmup = 20;
    std::uint32_t connections = 64;
    std::uint32_t threads = 4;
    std::uint32_t window = 1;
    double durationSeconds = 5;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "websocket_bench: %s\n"
                 "usage: websocket_bench --target HOST:PORT --mode latency|throughput\n"
                 "       [--size BYTES] [--round-trips N] [--warmup N] [--connections N]\n"
                 "       [--threads N] [--window N] [--duration SECONDS]\n",
                 problem.c_str());
    std::exit(2);
}

template <typename Number>
Number numberOf(std::string_view option, std::string_view text) {
    Number value{};
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) {
        usage("bad value for " + std::string(option) + ": " + std::string(text));
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool targetGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--help") {
            usage("help");
        }
        if (i + 1 >= argc) {
            usage("missing value for " + std::string(option));
        }
        std::string_view value = argv[++i];
        if (option == "--target") {
            auto colon = value.rfind(':');
            std::string host(value.substr(0, colon));
            options.target.sin_family = AF_INET;
            if (colon == std::string_view::npos ||
                inet_pton(AF_INET, host.c_str(), &options.target.sin_addr) != 1) {
                usage("--target must be a numeric IPv4 HOST:PORT");
            }
            options.target.sin_port =
                htons(numberOf<std::uint16_t>(option, value.substr(colon + 1)));
            targetGiven = true;
        } else if (option == "--mode") {
            if (value != "latency" && value != "throughput") {
                usage("--mode is latency or throughput");
            }
            options.mode = value == "latency" ? Mode::LATENCY : Mode::THROUGHPUT;
        } else if (option == "--size") {
            options.size = numberOf<std::size_t>(option, value);
        } else if (option == "--round-trips") {
            options.roundTrips = numberOf<std::uint32_t>(option, value);
        } else if (option == "--warmup") {
            options.warmup = numberOf<std::uint32_t>(option, value);
        } else if (option == "--connections") {
            options.connections = numberOf<std::uint32_t>(option, value);
        } else if (option == "--threads") {
            options.threads = numberOf<std::uint32_t>(option, value);
        } else if (option == "--window") {
            options.window = numberOf<std::uint32_t>(option, value);
        } else if (option == "--duration") {
            options.durationSeconds = numberOf<double>(option, value);
        } else {
            usage("unknown option " + std::string(option));
        }
    }
    if (!targetGiven) {
        usage("--target is required");
    }
    if (options.roundTrips == 0 || options.connections == 0 || options.threads == 0 ||
        options.window == 0 || options.durationSeconds <= 0) {
        usage("counts and the duration must be positive");
    }
    options.threads = std::min(options.threads, options.connections);
    return options;
}

// The payload of every message: printable, so that it is valid text for any server.
std::string messagePayload(std::size_t size) {
    std::string payload(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>('a' + i % 26);
    }
    return payload;
}

// Whether `data` starts with a whole frame from the server; its length when it does (0 when
// more bytes are needed), and the payload's place in `data`.
struct ServerFrame {
    std::size_t length = 0;
    std::uint8_t byte0 = 0;
    std::size_t payloadOffset = 0;
    std::size_t payloadLength = 0;
    bool masked = false;
};

ServerFrame parseServerFrame(std::string_view data) {
    ServerFrame frame;
    if (data.size() < 2) {
        return frame;
    }
    frame.byte0 = static_cast<std::uint8_t>(data[0]);
    auto byte1 = static_cast<std::uint8_t>(data[1]);
    frame.masked = (byte1 & 0x80) != 0;
    std::uint64_t length = byte1 & 0x7F;
    std::size_t offset = 2;
    std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (data.size() < offset + extended) {
        return frame;
    }
    if (extended != 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = length << 8 | static_cast<std::uint8_t>(data[offset + i]);
        }
        offset += extended;
    }
    if (frame.masked) {
        offset += 4;
    }
    if (data.size() < offset || data.size() - offset < length) {
        return frame;
    }
    frame.payloadOffset = offset;
    frame.payloadLength = static_cast<std::size_t>(length);
    frame.length = offset + frame.payloadLength;
    return frame;
}

bool isEchoOf(std::string_view data, const ServerFrame& frame, std::string_view payload) {
    return frame.byte0 == 0x81 && !frame.masked &&
           data.substr(frame.payloadOffset, frame.payloadLength) == payload;
}

// A connected, upgraded, blocking socket, and the bytes that came after the 101 head; nothing
// when the connection or the upgrade failed.
struct Upgraded {
    int descriptor = -1;
    std::string leftover;
};

bool sendAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<Upgraded> connectAndUpgrade(const Options& options) {
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    if (descriptor < 0) {
        return std::nullopt;
    }
    // Each message leaves at once, as an interactive client sends it.
    int one = 1;
    (void)setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    (void)setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&options.target),
                sizeof(options.target)) != 0) {
        close(descriptor);
        return std::nullopt;
    }
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &options.target.sin_addr, host, sizeof(host));
    std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                          std::to_string(ntohs(options.target.sin_port)) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(descriptor, request)) {
        close(descriptor);
        return std::nullopt;
    }
    std::string received;
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        ssize_t count = recv(descriptor, buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || received.size() > 65536) {
            close(descriptor);
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    if (!received.starts_with("HTTP/1.1 101 ")) {
        close(descriptor);
        return std::nullopt;
    }
    return Upgraded{descriptor, received.substr(headEnd + 4)};
}

// Ends the connection with the closing handshake, as a well-behaved client does: its closing
// frame, then everything up to the server's closing frame (echoes still under way included) or
// the end of the connection, for at most two seconds.
void closeGracefully(int descriptor, std::string received) {
    const unsigned char closingFrame[] = {0x88, 0x82, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8};
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    (void)setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (sendAll(descriptor, {reinterpret_cast<const char*>(closingFrame), sizeof(closingFrame)})) {
        char buffer[65536];
        while (true) {
            ServerFrame frame;
            while ((frame = parseServerFrame(received)).length != 0 &&
                   (frame.byte0 & 0x0F) != 0x08) {
                received.erase(0, frame.length);
            }
            if (frame.length != 0) {
                break; // the server's closing frame
            }
            ssize_t count = recv(descriptor, buffer, sizeof(buffer), 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    close(descriptor);
}

double percentileMs(std::vector<double>& sortedMs, double fraction) {
    auto index =
        static_cast<std::size_t>(fraction * static_cast<double>(sortedMs.size() - 1) + 0.5);
    return sortedMs[std::min(index, sortedMs.size() - 1)];
}

int runLatency(const Options& options) {
    const std::string payload = messagePayload(options.size);
    const std::string frame = korvo_http_websockets::testing::clientFrame(0x01, payload);
    auto upgraded = connectAndUpgrade(options);
    if (!upgraded) {
        std::printf("round_trips=0 size=%zu p50_ms=0 p99_ms=0 max_ms=0 errors=1\n", options.size);
        return 1;
    }
    int descriptor = upgraded->descriptor;
    std::string received = std::move(upgraded->leftover);
    std::vector<double> roundTripsMs;
    roundTripsMs.reserve(options.roundTrips);
    std::vector<char> buffer(std::max<std::size_t>(65536, options.size + 16));
    std::uint32_t errors = 0;
    for (std::uint32_t trip = 0; trip < options.warmup + options.roundTrips; ++trip) {
        auto started = Clock::now();
        if (!sendAll(descriptor, frame)) {
            ++errors;
            break;
        }
        ServerFrame echo;
        while ((echo = parseServerFrame(received)).length == 0) {
            ssize_t count = recv(descriptor, buffer.data(), buffer.size(), 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            received.append(buffer.data(), static_cast<std::size_t>(count));
        }
        auto took = Clock::now() - started;
        if (echo.length == 0 || !isEchoOf(received, echo, payload)) {
            ++errors;
            break;
        }
        received.erase(0, echo.length);
        if (trip >= options.warmup) {
            roundTripsMs.push_back(std::chrono::duration<double, std::milli>(took).count());
        }
    }
    closeGracefully(descriptor, std::move(received));
    if (roundTripsMs.empty()) {
        std::printf("round_trips=0 size=%zu p50_ms=0 p99_ms=0 max_ms=0 errors=%u\n", options.size,
                    errors + 1);
        return 1;
    }
    std::sort(roundTripsMs.begin(), roundTripsMs.end());
    std::printf("round_trips=%zu size=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%u\n",
                roundTripsMs.size(), options.size, percentileMs(roundTripsMs, 0.50),
                percentileMs(roundTripsMs, 0.99), roundTripsMs.back(), errors);
    return errors == 0 ? 0 : 1;
}

// One connection of a throughput run: what it has received and not yet parsed, and what it
// could not send yet.
struct Connection {
    int descriptor = -1;
    std::string received;
    std::string unsent;
    bool waitingToSend = false;
};

class ThroughputThread {
public:
    ThroughputThread(const Options& options, const std::string& payload, const std::string& frame)
        : options(options)
        , payload(payload)
        , frame(frame) {}

    // Takes over an upgraded connection; before `run`.
    void add(Upgraded upgraded) {
        connections.push_back(Connection{upgraded.descriptor, std::move(upgraded.leftover), {}});
    }

    void run(const std::atomic<bool>& stop) {
        int poll = epoll_create1(0);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& conn = connections[i];
            timeval none{};
            (void)setsockopt(conn.descriptor, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
            epoll_event event{.events = EPOLLIN, .data = {.u64 = i}};
            epoll_ctl(poll, EPOLL_CTL_ADD, conn.descriptor, &event);
            for (std::uint32_t w = 0; w < options.window; ++w) {
                queue(conn);
            }
            flush(poll, i);
        }
        std::vector<epoll_event> events(connections.size());
        std::vector<char> buffer(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
            int ready = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < ready; ++e) {
                auto index = static_cast<std::size_t>(events[e].data.u64);
                Connection& conn = connections[index];
                if (conn.descriptor < 0) {
                    continue;
                }
                if ((events[e].events & EPOLLOUT) != 0) {
                    flush(poll, index);
                }
                if ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    receive(poll, index, buffer);
                }
            }
        }
        close(poll);
        for (Connection& conn : connections) {
            if (conn.descriptor >= 0) {
                // Back to blocking: what is still unsent goes first, then the closing frame.
                (void)fcntl(conn.descriptor, F_SETFL, 0);
                (void)sendAll(conn.descriptor, conn.unsent);
                closeGracefully(conn.descriptor, std::move(conn.received));
            }
        }
    }

    std::atomic<std::uint64_t> echoes{0};
    std::atomic<std::uint64_t> errors{0};

private:
    void queue(Connection& conn) { conn.unsent += frame; }

    void fail(int poll, std::size_t index) {
        Connection& conn = connections[index];
        epoll_ctl(poll, EPOLL_CTL_DEL, conn.descriptor, nullptr);
        close(conn.descriptor);
        conn.descriptor = -1;
        errors.fetch_add(1, std::memory_order_relaxed);
    }

    void flush(int poll, std::size_t index) {
        Connection& conn = connections[index];
        while (!conn.unsent.empty()) {
            ssize_t sent = send(conn.descriptor, conn.unsent.data(), conn.unsent.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (sent <= 0) {
                fail(poll, index);
                return;
            }
            conn.unsent.erase(0, static_cast<std::size_t>(sent));
        }
        bool wantsOut = !conn.unsent.empty();
        if (wantsOut != conn.waitingToSend) {
            epoll_event event{.events = EPOLLIN | (wantsOut ? EPOLLOUT : 0u),
                              .data = {.u64 = index}};
            epoll_ctl(poll, EPOLL_CTL_MOD, conn.descriptor, &event);
            conn.waitingToSend = wantsOut;
        }
    }

    void receive(int poll, std::size_t index, std::vector<char>& buffer) {
        Connection& conn = connections[index];
        ssize_t count = recv(conn.descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (count <= 0) {
            fail(poll, index);
            return;
        }
        conn.received.append(buffer.data(), static_cast<std::size_t>(count));
        std::size_t consumed = 0;
        std::uint64_t arrived = 0;
        while (true) {
            std::string_view rest = std::string_view(conn.received).substr(consumed);
            ServerFrame echo = parseServerFrame(rest);
            if (echo.length == 0) {
                break;
            }
            if (!isEchoOf(rest, echo, payload)) {
                fail(poll, index);
                return;
            }
            consumed += echo.length;
            ++arrived;
            queue(conn);
        }
        conn.received.erase(0, consumed);
        echoes.fetch_add(arrived, std::memory_order_relaxed);
        if (arrived > 0) {
            flush(poll, index);
        }
    }

    const Options& options;
    const std::string& payload;
    const std::string& frame;
    std::vector<Connection> connections;
};

int runThroughput(const Options& options) {
    const std::string payload = messagePayload(options.size);
    const std::string frame = korvo_http_websockets::testing::clientFrame(0x01, payload);
    std::vector<std::unique_ptr<ThroughputThread>> threads;
    for (std::uint32_t t = 0; t < options.threads; ++t) {
        threads.push_back(std::make_unique<ThroughputThread>(options, payload, frame));
    }
    std::uint64_t refused = 0;
    for (std::uint32_t c = 0; c < options.connections; ++c) {
        auto upgraded = connectAndUpgrade(options);
        if (!upgraded) {
            ++refused;
            continue;
        }
        threads[c % options.threads]->add(std::move(*upgraded));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (auto& thread : threads) {
        running.emplace_back([&thread, &stop] { thread->run(stop); });
    }
    auto total = [&] {
        std::uint64_t sum = 0;
        for (auto& thread : threads) {
            sum += thread->echoes.load(std::memory_order_relaxed);
        }
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::seconds(1)); // warm-up
    std::uint64_t before = total();
    auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.durationSeconds));
    std::uint64_t after = total();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop.store(true);
    for (auto& thread : running) {
        thread.join();
    }
    std::uint64_t errors = refused;
    for (auto& thread : threads) {
        errors += thread->errors.load();
    }
    std::uint64_t messages = after - before;
    std::printf("messages=%llu seconds=%.2f mps=%.0f connections=%u errors=%llu\n",
                static_cast<unsigned long long>(messages), seconds,
                static_cast<double>(messages) / seconds, options.connections,
                static_cast<unsigned long long>(errors));
    return errors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    return options.mode == Mode::LATENCY ? runLatency(options) : runThroughput(options);
}
