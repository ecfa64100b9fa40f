#pragma once

// Helpers for tests that talk to a real server: a transport on a free loopback port, run on a
// thread of its own and stopped by its stop call; a raw-socket client whose every wait is
// bounded; a capture of the log lines of the transport and a change of their level; and a
// shell command's output.

#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_transport/http1/task_pool.hpp"
#include "logvane/logvane.hpp"
#include "platform/tests/eventually.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvo_http_transport::testing {

using namespace std::chrono_literals;

using platform::testing::eventually;
using platform::testing::WAIT_LIMIT;

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

/// A port that nothing listens on at the moment of the call.
inline std::uint16_t freeLoopbackPort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    return ntohs(address.sin_port);
}

/// Waits, bounded, until something accepts connections on `port`.
inline bool waitUntilListening(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

/// One raw TCP connection to 127.0.0.1; receives give up after `WAIT_LIMIT`.
class Client {
public:
    explicit Client(std::uint16_t port)
        : descriptor(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(WAIT_LIMIT).count(), 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sockaddr_in address = loopback(port);
        connected =
            ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        EXPECT_TRUE(connected) << "cannot connect to port " << port;
    }
    ~Client() { ::close(descriptor); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Sends every byte; false when the peer has gone.
    bool trySend(std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    void send(std::string_view bytes) { EXPECT_TRUE(trySend(bytes)) << "send failed"; }
    /// The connection is reset, not closed, when the client goes.
    void resetOnClose() {
        linger reset{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    void shutdownSending() { ::shutdown(descriptor, SHUT_WR); }

    /// Sends every byte in a segment of its own, `pause` apart, as a slow client does; false
    /// when the peer has gone before the last.
    bool trickle(std::string_view bytes, std::chrono::milliseconds pause) {
        int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        for (char byte : bytes) {
            if (!trySend(std::string_view(&byte, 1))) {
                return false;
            }
            std::this_thread::sleep_for(pause);
        }
        return true;
    }

    /// True while the server has neither sent anything nor closed the connection.
    bool isQuietAndOpen() {
        char byte = 0;
        auto got = ::recv(descriptor, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    /// Exactly `count` bytes, or fewer when the peer closes or the wait runs out.
    std::string receive(std::size_t count) {
        std::string received;
        while (received.size() < count) {
            std::array<char, 4096> buffer{};
            auto got = ::recv(descriptor, buffer.data(),
                              std::min(buffer.size(), count - received.size()), 0);
            if (got <= 0) {
                ADD_FAILURE() << "connection ended after " << received.size() << " of " << count
                              << " bytes";
                break;
            }
            received.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return received;
    }

    /// Everything up to the server's close. A reset counts as a close: a server that closes
    /// with unread bytes resets the connection.
    std::string receiveUntilClosed() {
        std::string received;
        while (true) {
            std::array<char, 4096> buffer{};
            auto got = ::recv(descriptor, buffer.data(), buffer.size(), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return received;
            }
            if (got < 0) {
                ADD_FAILURE() << "the server did not close the connection in time";
                return received;
            }
            received.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    /// Reads at most `chunk` bytes at a time, `pause` apart, as a client on a slow link does,
    /// until the server closes the connection or `within` has passed; true when it closed.
    bool readSlowlyUntilClosed(std::size_t chunk, std::chrono::milliseconds pause,
                               std::chrono::milliseconds within) {
        auto giveUpAt = std::chrono::steady_clock::now() + within;
        std::vector<char> buffer(chunk);
        while (std::chrono::steady_clock::now() < giveUpAt) {
            auto got = ::recv(descriptor, buffer.data(), buffer.size(), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
            std::this_thread::sleep_for(pause);
        }
        return false;
    }

    /// Connects, sends `request` and returns all the server sends until it closes.
    static std::string exchange(std::uint16_t port, std::string_view request) {
        Client client(port);
        client.send(request);
        return client.receiveUntilClosed();
    }

    bool isConnected() const { return connected; }

    /// The client's own port, as the server names the peer.
    std::uint16_t localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    int descriptor;
    bool connected = false;
};

/// A `TaskPoolHttp1Transport` serving `handle` on a free loopback port with one worker (so a
/// worker that dies shows at the next request), started on a thread of its own. The destructor
/// stops it and waits, bounded, for `start` to return.
class TestServer {
public:
    using Handle = std::function<void(korvo_http_primitives::request::ServerHttpRequest&,
                                      korvo_http_primitives::response::ServerHttpResponse&)>;
    using Configure = std::function<void(http1::task_pool::Http1TransportConfig&)>;

    explicit TestServer(Handle handle, const Configure& configure = {}) {
        config = http1::task_pool::defaultConfig();
        config.port = freeLoopbackPort();
        config.workerCount = 1;
        if (configure) {
            configure(config);
        }
        transport = std::make_unique<http1::task_pool::TaskPoolHttp1Transport>(
            korvo_http_primitives::handler::HttpRequestHandler::of(std::move(handle)), config);
        runner = std::thread([this] {
            try {
                transport->start();
            } catch (const std::exception& failure) {
                ADD_FAILURE() << "the server failed to start: " << failure.what();
            }
            std::lock_guard lock(mutex);
            ended = true;
            endedChanged.notify_all();
        });
        EXPECT_TRUE(waitUntilListening(config.port))
            << "the server is not listening on port " << config.port;
    }

    ~TestServer() {
        transport->stop();
        std::unique_lock lock(mutex);
        if (!endedChanged.wait_for(lock, WAIT_LIMIT, [this] { return ended; })) {
            std::fprintf(stderr, "the server did not stop within the wait limit\n");
            std::abort(); // a runner thread still using the transport cannot be left behind
        }
        lock.unlock();
        runner.join();
    }

    std::uint16_t port() const { return config.port; }

private:
    http1::task_pool::Http1TransportConfig config;
    std::unique_ptr<http1::task_pool::TaskPoolHttp1Transport> transport;
    std::thread runner;
    std::mutex mutex;
    std::condition_variable endedChanged;
    bool ended = false;
};

/// Collects the console log lines written while it lives, by sending standard output and
/// standard error to a file of its own (the console writer is the system's only log handler).
/// Whatever else lands there, test failure messages included, is copied to the real standard
/// output when the capture ends.
class LogCapture {
public:
    LogCapture() {
        char name[] = "/tmp/korvo_log_capture_XXXXXX";
        file = ::mkstemp(name);
        path = name;
        std::fflush(stdout);
        std::fflush(stderr);
        savedStdout = ::dup(STDOUT_FILENO);
        savedStderr = ::dup(STDERR_FILENO);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(file, STDERR_FILENO);
    }
    ~LogCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedStdout, STDOUT_FILENO);
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStdout);
        ::close(savedStderr);
        for (const auto& line : rawLines()) {
            if (!isLogLine(line) && !line.starts_with(std::string(MESSAGE_COLUMN, ' '))) {
                std::printf("%s\n", line.c_str());
            }
        }
        ::close(file);
        ::unlink(path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// "LEVEL message" for every record line since the last `clear`; exception and attribute
    /// blocks (the lines indented to the message column) are left out.
    std::vector<std::string> lines() { return records(false); }

    /// As `lines`, each led by its logger's name as the console prints it (shortened to fit
    /// its 24 columns) and a blank: "k.h.transport DEBUG GET / -> 200 OK".
    std::vector<std::string> namedLines() { return records(true); }

    void clear() { skipped = rawLines().size(); }

private:
    // The console line: logger name in 24 columns, blank, level in 5, blank, 23-character time,
    // blank, message.
    static constexpr std::size_t LEVEL_COLUMN = 25;
    static constexpr std::size_t LEVEL_WIDTH = 5;
    static constexpr std::size_t MESSAGE_COLUMN = 55;

    std::vector<std::string> records(bool withLoggerName) {
        std::vector<std::string> result;
        auto all = rawLines();
        for (std::size_t i = skipped; i < all.size(); ++i) {
            if (!isLogLine(all[i])) {
                continue;
            }
            std::string record;
            if (withLoggerName) {
                record = all[i].substr(0, LEVEL_COLUMN - 1);
                record.erase(0, record.find_first_not_of(' '));
                record += ' ';
            }
            auto level = all[i].substr(LEVEL_COLUMN, LEVEL_WIDTH);
            level.erase(level.find_last_not_of(' ') + 1);
            result.push_back(record + level + " " + all[i].substr(MESSAGE_COLUMN));
        }
        return result;
    }

    static bool isLogLine(const std::string& line) {
        if (line.size() < MESSAGE_COLUMN || line[LEVEL_COLUMN - 1] != ' ' ||
            line[LEVEL_COLUMN + LEVEL_WIDTH] != ' ' || line[MESSAGE_COLUMN - 1] != ' ') {
            return false;
        }
        // The time stands from column 31: 2026-12-21T14:39:17.717
        const std::size_t time = LEVEL_COLUMN + LEVEL_WIDTH + 1;
        if (line[time + 4] != '-' || line[time + 10] != 'T' || line[time + 19] != '.') {
            return false;
        }
        auto level = std::string_view(line).substr(LEVEL_COLUMN, LEVEL_WIDTH);
        for (std::string_view name : {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"}) {
            if (level == name) {
                return true;
            }
        }
        return false;
    }

    // Every line written so far, colours (ESC [ ... m) removed.
    std::vector<std::string> rawLines() {
        std::fflush(stdout);
        std::fflush(stderr);
        std::ifstream in(path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
                auto end = raw.find('m', i);
                if (end != std::string::npos) {
                    i = end;
                    continue;
                }
            }
            text += raw[i];
        }
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }

    int file = -1;
    std::string path;
    int savedStdout = -1;
    int savedStderr = -1;
    std::size_t skipped = 0;
};

/// Lets the lines of the transport's own modules through from `level` on while it lives, and
/// only INFO and above again afterwards.
class TransportLogLevel {
public:
    explicit TransportLogLevel(const logvane::Level& level) { setLevel(level); }
    ~TransportLogLevel() { setLevel(logvane::Level::INFO); }
    TransportLogLevel(const TransportLogLevel&) = delete;
    TransportLogLevel& operator=(const TransportLogLevel&) = delete;

private:
    static void setLevel(const logvane::Level& level) {
        // The last mapping set wins, so each change simply adds one.
        auto& factory = dynamic_cast<logvane::DefaultLoggerFactory&>(*logvane::getLoggerFactory());
        factory.setModuleLevelPrefix("korvo_http_transport", level);
    }
};

/// What a shell command prints on standard output.
inline std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    std::array<char, 4096> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), count);
    }
    ::pclose(pipe);
    return output;
}

} // namespace korvo_http_transport::testing
