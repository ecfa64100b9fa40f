#pragma once

// Test fixtures of the WebSocket layer: streams that several threads may use at once, a
// message handler that records what it is told, and a capture of the console log.

#include "korvo_http_websockets/components.hpp"
#include "korvo_http_websockets/connection.hpp"
#include "logvane/logvane.hpp"
#include "platform/tests/eventually.hpp"
#include "streams/interfaces.hpp"
#include "streams/tests/socket_pair.hpp"
#include "streams/types/buffered.hpp"
#include "streams/types/socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvo_http_websockets::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using platform::testing::eventually;
using platform::testing::WAIT_LIMIT;

inline Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

/// An input stream fed by the test: a read blocks until the whole buffer can be filled (as
/// the server's buffered stream does) or the test has called `finish`, after which the rest is
/// handed out and then the end of the stream.
class FeedInputStream : public streams::interfaces::InputStream {
public:
    void feed(std::string_view bytes) {
        std::lock_guard lock(mutex);
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        changed.notify_all();
    }

    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished || pending.size() >= buffer.size(); });
        std::size_t count = std::min(buffer.size(), pending.size());
        std::copy_n(pending.begin(), count, buffer.begin());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<std::uint32_t>(count);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> pending;
    bool finished = false;
};

/// A `FeedInputStream` that can be closed as a socket is: closing ends the stream, so a reader
/// blocked in it wakes to the end.
class ClosableFeedInputStream : public FeedInputStream, public streams::interfaces::ClosableStream {
public:
    streams::utils::OptionalError closeStream() override {
        ++closes;
        finish();
        return {};
    }

    std::atomic<int> closes{0};
};

/// Keeps every byte written, from any thread; or fails every write once told to.
class CollectingOutputStream : public streams::interfaces::OutputStream {
public:
    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) override {
        std::lock_guard lock(mutex);
        if (failure) {
            return *failure;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.end());
        return static_cast<std::uint32_t>(buffer.size());
    }

    void failWith(streams::primitives::StreamError error) {
        std::lock_guard lock(mutex);
        failure = std::move(error);
    }

    Bytes written() {
        std::lock_guard lock(mutex);
        return bytes;
    }

private:
    std::mutex mutex;
    Bytes bytes;
    std::optional<streams::primitives::StreamError> failure;
};

/// One upgraded connection's socket, the server's end wrapped as the transport wraps it (a
/// buffered receive behind an adapter that closes the socket, one send per write), and the
/// client's end as a raw descriptor.
struct SocketStreams {
    streams::testing::SocketPair pair = streams::testing::unixSocketPair();
    std::shared_ptr<streams::types::socket::Socket> socket =
        std::make_shared<streams::types::socket::Socket>(pair.takeLocal());
    std::shared_ptr<streams::interfaces::InputStream> input =
        streams::interfaces::closableInputStreamObjectFor(
            std::make_shared<streams::types::buffered::BufferedInputStream<
                streams::types::socket::SocketInputStream>>(
                streams::types::socket::SocketInputStream(socket)));
    std::shared_ptr<streams::interfaces::OutputStream> output =
        streams::interfaces::outputStreamObjectFor(
            streams::types::socket::SocketOutputStream(socket));
    /// Expires when the descriptor has been released.
    std::weak_ptr<streams::types::socket::Socket> descriptor = socket;

    /// Hands the server's end over: from now on only the connection holds it.
    void handOver() {
        socket.reset();
        input.reset();
        output.reset();
    }

    /// Reads what the server sends until it ends the connection, for at most `WAIT_LIMIT`;
    /// `ended` tells whether the end came.
    Bytes readUntilEnd(bool& ended) const {
        streams::testing::setTimeout(pair.peer, SO_RCVTIMEO, WAIT_LIMIT);
        Bytes received;
        Bytes buffer(1 << 20);
        for (;;) {
            ssize_t got = ::recv(pair.peer, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                ended = got == 0;
                return received;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        }
    }
};

/// Records the callbacks it receives, as lines such as "text:Hello", "binary:3 bytes" or
/// "closed", and lets a test wait for them.
class RecordingMessageHandler : public components::WebSocketMessageHandler {
public:
    void
    onConnectionEstablished(const std::shared_ptr<connection::WebSocketConnection>& conn,
                            const korvo_http_primitives::request::ServerHttpRequest&) override {
        record("established", conn);
    }
    void onTextMessage(components::WebSocketTextMessage msg) override {
        record("text:" + msg.payload, msg.conn);
    }
    void onBinaryMessage(components::WebSocketBinaryMessage msg) override {
        record("binary:" + std::string(msg.payload.begin(), msg.payload.end()), msg.conn);
    }
    void onConnectionClosed(const std::shared_ptr<connection::WebSocketConnection>& conn) override {
        {
            std::lock_guard lock(mutex);
            ++closes[conn->id.toString()];
        }
        record("closed", conn);
    }

    /// How often `onConnectionClosed` has run for `conn`.
    int closesOf(const connection::WebSocketConnection& conn) {
        std::lock_guard lock(mutex);
        auto found = closes.find(conn.id.toString());
        return found == closes.end() ? 0 : found->second;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    /// Waits until `count` events have been recorded; false when the wait runs out.
    bool waitForEvents(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [&] { return recorded.size() >= count; });
    }

    std::shared_ptr<connection::WebSocketConnection> lastConnection() {
        std::lock_guard lock(mutex);
        return last.lock();
    }

private:
    void record(std::string event, const std::shared_ptr<connection::WebSocketConnection>& conn) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(event));
        last = conn;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> recorded;
    std::map<std::string, int> closes;
    // Weak: the connection holds this handler, and a strong reference back would never be freed.
    std::weak_ptr<connection::WebSocketConnection> last;
};

/// Lets lines of `level` and above from the WebSocket layer through, for the rest of the test
/// process.
inline void logWebSocketLinesFrom(const logvane::Level& level) {
    auto& factory = dynamic_cast<logvane::DefaultLoggerFactory&>(*logvane::getLoggerFactory());
    factory.setModuleLevelPrefix("korvo_http_websockets", level);
}

/// Sends standard output and standard error to a file while it lives, so that a test can read
/// the console log lines. Assertions belong after `finish`, since their reports go to the
/// console too.
class ConsoleCapture {
public:
    ConsoleCapture() {
        (void)logvane::getLoggingProvider(); // made before the redirection, like any first use
        std::fflush(stdout);
        std::fflush(stderr);
        file = std::tmpfile();
        savedOut = dup(STDOUT_FILENO);
        savedErr = dup(STDERR_FILENO);
        dup2(fileno(file), STDOUT_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~ConsoleCapture() {
        (void)finish();
        std::fclose(file);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    /// Restores the console and returns every line written meanwhile.
    std::vector<std::string> finish() {
        if (!finished) {
            finished = true;
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(savedOut, STDOUT_FILENO);
            dup2(savedErr, STDERR_FILENO);
            close(savedOut);
            close(savedErr);
            std::rewind(file);
            std::string line;
            for (int c; (c = std::fgetc(file)) != EOF;) {
                if (c == '\n') {
                    lines.push_back(std::move(line));
                    line.clear();
                } else {
                    line += static_cast<char>(c);
                }
            }
        }
        return lines;
    }

private:
    std::FILE* file;
    int savedOut;
    int savedErr;
    bool finished = false;
    std::vector<std::string> lines;
};

/// The lines of `lines` that contain both `level` (a level name) and `text`.
inline std::vector<std::string> logLines(const std::vector<std::string>& lines,
                                         std::string_view level, std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace korvo_http_websockets::testing
