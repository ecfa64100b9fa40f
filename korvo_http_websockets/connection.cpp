#include "korvo_http_websockets/connection.hpp"

#include "logvane/log_functions.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <uuid/uuid.h>
#include <vector>

namespace korvo_http_websockets::connection {

namespace log = logvane::log_functions;
using components::WebSocketException;
using streams::interfaces::ClosableStream;

Uuid Uuid::randomV4() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes.data());
    return uuid;
}

std::string Uuid::toString() const {
    char text[37];
    uuid_unparse_lower(bytes.data(), text);
    return {text, 36};
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
    // The bits are random, so any eight of them make a good hash.
    std::uint64_t half;
    std::memcpy(&half, uuid.bytes.data(), sizeof half);
    return std::hash<std::uint64_t>{}(half);
}

namespace detail {

// The moment by which a connection's socket is shut down: armed by the connection around each
// frame write and after its closing frame, checked by the watcher below.
struct Deadline {
    static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();
    // The connection has ended; the watcher forgets it.
    static constexpr std::int64_t RETIRED = NONE - 1;

    /// Steady-clock nanoseconds, NONE or RETIRED.
    std::atomic<std::int64_t> at{NONE};
    /// Set once, before the watcher first sees this deadline.
    std::weak_ptr<WebSocketConnection> owner;
    /// Guarded by the owner's frame lock.
    bool watched = false;

    /// Sets `at` to `value`, unless the connection has ended.
    void set(std::int64_t value) {
        std::int64_t current = at.load();
        while (current != RETIRED && !at.compare_exchange_weak(current, value)) {
        }
    }

    /// Shuts the owner down if `at` still holds `observed`; a frame that ended meanwhile has
    /// disarmed it.
    void fire(std::int64_t observed) {
        if (!at.compare_exchange_strong(observed, NONE)) {
            return;
        }
        if (auto conn = owner.lock()) {
            conn->deadlinePassed();
        }
    }
};

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// How often the watcher looks at the armed deadlines, and so how late past its deadline a
// stalled connection may be shut down. Frame time-outs are seconds; a tick of this size costs
// nothing while it runs and runs only while some deadline is armed.
constexpr std::chrono::milliseconds DEADLINE_CHECK_INTERVAL{20};

std::int64_t nanosecondsFromNow(std::chrono::milliseconds timeLimit) {
    auto at = Clock::now() + timeLimit;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// One thread for the whole process that shuts down the connections whose deadline has passed.
// A writer cannot do it itself: it is blocked in the very send that does not finish. The
// watcher keeps no lock of the connections: a frame write holds its frame lock for as long as
// it blocks, and the registry's lock may be held by a broadcast that waits for this very
// watcher.
//
// Arming a deadline costs two atomic operations; only a watcher that has gone idle, with no
// deadline armed anywhere, is woken, so a busy server makes no system call per frame.
class DeadlineWatcher {
public:
    static DeadlineWatcher& instance() {
        // Never destroyed: the detached thread uses it to the end of the process.
        static DeadlineWatcher* watcher = new DeadlineWatcher();
        return *watcher;
    }

    /// Takes `deadline` into the watch; from then on arming it is enough.
    void watch(std::shared_ptr<detail::Deadline> deadline) {
        {
            std::lock_guard lock(mutex);
            deadlines.push_back(std::move(deadline));
            idle.store(false);
        }
        wake.notify_one();
    }

    /// A watched deadline has been armed.
    void armed() {
        if (idle.load() && idle.exchange(false)) {
            // Taking the lock orders this wake-up after the watcher's last look, so it is not
            // lost between that look and its wait.
            std::lock_guard lock(mutex);
            wake.notify_one();
        }
    }

private:
    DeadlineWatcher() { std::thread([this] { run(); }).detach(); }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            std::vector<std::pair<std::shared_ptr<detail::Deadline>, std::int64_t>> due;
            bool anyArmed = false;
            const std::int64_t now = nanosecondsFromNow(std::chrono::milliseconds(0));
            std::erase_if(deadlines, [&](const std::shared_ptr<detail::Deadline>& deadline) {
                std::int64_t at = deadline->at.load();
                if (at == detail::Deadline::RETIRED || deadline->owner.expired()) {
                    return true;
                }
                if (at != detail::Deadline::NONE) {
                    anyArmed = true;
                    if (at <= now) {
                        due.emplace_back(deadline, at);
                    }
                }
                return false;
            });
            if (!due.empty()) {
                lock.unlock();
                for (auto& [deadline, at] : due) {
                    deadline->fire(at);
                }
                due.clear(); // a connection may end here, outside the lock
                lock.lock();
                continue;
            }
            if (anyArmed) {
                wake.wait_for(lock, DEADLINE_CHECK_INTERVAL);
                continue;
            }
            idle.store(true);
            // A deadline armed just before `idle` was set did not wake the watcher: look again.
            if (std::any_of(deadlines.begin(), deadlines.end(), [](const auto& deadline) {
                    std::int64_t at = deadline->at.load();
                    return at != detail::Deadline::NONE && at != detail::Deadline::RETIRED;
                })) {
                idle.store(false);
                continue;
            }
            wake.wait(lock, [this] { return !idle.load(); });
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    /// Guarded by mutex.
    std::vector<std::shared_ptr<detail::Deadline>> deadlines;
    std::atomic<bool> idle{false};
};

// Tells whether a frame write reached the stream: a frame refused before its first byte (a
// closing message that is too long) leaves the connection as it was.
class WatchedOutputStream final : public streams::interfaces::OutputStream {
public:
    explicit WatchedOutputStream(streams::interfaces::OutputStream& stream)
        : stream(stream) {}

    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) override {
        reached = true;
        return stream.writeToStream(buffer);
    }

    streams::interfaces::OutputStream& stream;
    bool reached = false;
};

template <typename Stream>
void closeIfClosable(const std::weak_ptr<Stream>& stream) {
    auto held = stream.lock();
    if (auto* closable = dynamic_cast<ClosableStream*>(held.get())) {
        (void)closable->closeStream(); // the connection is over either way
    }
}

} // namespace

WebSocketConnection::WebSocketConnection(
    std::shared_ptr<components::WebSocketMessageHandler> messageHandler,
    std::shared_ptr<handler::WebSocketRequestHandler> requestHandler,
    std::shared_ptr<streams::interfaces::InputStream> inputStream,
    std::shared_ptr<streams::interfaces::OutputStream> outputStream, WebSocketTimeLimits timeLimits)
    : id(Uuid::randomV4())
    , inputStream(std::move(inputStream))
    , outputStream(std::move(outputStream))
    , inputToShutDown(this->inputStream)
    , outputToShutDown(this->outputStream)
    , messageHandler(std::move(messageHandler))
    , requestHandler(std::move(requestHandler))
    , timeLimits(timeLimits)
    , deadline(std::make_shared<detail::Deadline>()) {}

WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<components::WebSocketMessageHandler> WebSocketConnection::getMessageHandler() {
    return messageHandler;
}

std::shared_ptr<handler::WebSocketRequestHandler> WebSocketConnection::getRequestHandler() {
    return requestHandler;
}

template <typename Write>
void WebSocketConnection::writeFrame(FrameKind kind, Write&& write) {
    std::lock_guard lock(frameMutex);
    if (framesEnded.load() || outputStream == nullptr ||
        (kind != FrameKind::CLOSE && closing.load())) {
        if (kind == FrameKind::PONG) {
            return; // a closing or ended connection answers nothing
        }
        throw WebSocketException("The websocket connection " + id.toString() + " has ended.");
    }
    WatchedOutputStream stream(*outputStream);
    armDeadline(timeLimits.frameSendTimeout);
    try {
        std::forward<Write>(write)(stream);
    } catch (...) {
        disarmDeadline();
        if (stream.reached) {
            // The client may hold part of the frame, so nothing it reads from here on would
            // make sense to it: the connection is over.
            framesEnded.store(true);
            shutDown();
        }
        throw;
    }
    if (kind != FrameKind::CLOSE) {
        disarmDeadline();
        return;
    }
    closingFrameWritten = true;
    framesEnded.store(true);
    armDeadline(timeLimits.closeHandshakeTimeout);
}

void WebSocketConnection::sendTextMessage(std::string_view text) {
    writeFrame(FrameKind::DATA,
               [text](auto& stream) { frame::sendWebSocketTextFrame(stream, text); });
}

void WebSocketConnection::sendBinaryMessage(std::span<const std::uint8_t> bytes) {
    writeFrame(FrameKind::DATA,
               [bytes](auto& stream) { frame::sendWebSocketBinaryFrame(stream, bytes); });
}

void WebSocketConnection::sendCloseMessage(frame::WebSocketCloseStatusCode status,
                                           std::string_view message) {
    writeFrame(FrameKind::CLOSE, [status, message](auto& stream) {
        frame::sendWebSocketCloseFrame(stream, status, message);
    });
}

void WebSocketConnection::sendPong(std::span<const std::uint8_t> pingPayload) {
    writeFrame(FrameKind::PONG,
               [pingPayload](auto& stream) { frame::sendWebSocketPongFrame(stream, pingPayload); });
}

void WebSocketConnection::close() {
    {
        std::lock_guard lock(callbackMutex);
        // A second close would send a second closing frame and report the end twice.
        if (closing.exchange(true)) {
            return;
        }
    }
    auto wroteClosingFrame = [this] {
        std::lock_guard lock(frameMutex);
        return closingFrameWritten;
    };
    if (!wroteClosingFrame()) { // the application may have sent one itself
        try {
            sendCloseMessage(frame::WebSocketCloseStatusCode::NORMAL_CLOSURE, "");
        } catch (const WebSocketException& e) {
            log::warn("Failed to send a CLOSE message when closing connection " + id.toString(),
                      &e);
        }
    }
    // The client answers a closing frame with its own, and shutting the socket down before it
    // arrives would cut the handshake short: the reader waits for it, under the deadline that
    // the closing frame armed, and ends the connection then.
    bool awaitingAnswer = readerWaiting.load() && !closeReceived.load() && wroteClosingFrame();
    if (!awaitingAnswer) {
        shutDown();
    }
    reportClosed();
}

void WebSocketConnection::reportClosed() {
    {
        std::lock_guard lock(callbackMutex);
        if (callbacksRunning > 0) {
            closedReportPending = true; // the last callback to return reports it
            return;
        }
    }
    messageHandler->onConnectionClosed(shared_from_this());
}

bool WebSocketConnection::enterCallback(bool evenWhenClosing) {
    std::lock_guard lock(callbackMutex);
    if (closing.load() && !evenWhenClosing) {
        return false;
    }
    ++callbacksRunning;
    return true;
}

void WebSocketConnection::leaveCallback() {
    {
        std::lock_guard lock(callbackMutex);
        --callbacksRunning;
        if (callbacksRunning > 0 || !closedReportPending) {
            return;
        }
        closedReportPending = false;
    }
    messageHandler->onConnectionClosed(shared_from_this());
}

std::shared_ptr<streams::interfaces::InputStream> WebSocketConnection::readerInputStream() {
    std::lock_guard lock(frameMutex);
    return inputStream;
}

void WebSocketConnection::setReaderWaiting(bool waiting) {
    readerWaiting.store(waiting);
}

void WebSocketConnection::closingFrameReceived() {
    closeReceived.store(true);
}

bool WebSocketConnection::hasReceivedClosingFrame() const {
    return closeReceived.load();
}

bool WebSocketConnection::isClosing() const {
    return closing.load();
}

void WebSocketConnection::armDeadline(std::chrono::milliseconds timeLimit) {
    if (timeLimit <= std::chrono::milliseconds(0)) {
        deadline->set(detail::Deadline::NONE); // no limit
        return;
    }
    DeadlineWatcher& watcher = DeadlineWatcher::instance();
    deadline->set(nanosecondsFromNow(timeLimit));
    if (deadline->watched) {
        watcher.armed();
        return;
    }
    deadline->owner = weak_from_this();
    watcher.watch(deadline);
    deadline->watched = true;
}

void WebSocketConnection::disarmDeadline() {
    deadline->set(detail::Deadline::NONE);
}

void WebSocketConnection::deadlinePassed() {
    framesEnded.store(true);
    shutDown();
}

void WebSocketConnection::shutDown() {
    if (shutDownDone.exchange(true)) {
        return;
    }
    disarmDeadline(); // nothing is left to time
    closeIfClosable(inputToShutDown);
    closeIfClosable(outputToShutDown);
}

void WebSocketConnection::end() {
    readerWaiting.store(false);
    framesEnded.store(true);
    shutDown();
    deadline->at.store(detail::Deadline::RETIRED);
    std::shared_ptr<streams::interfaces::InputStream> input;
    std::shared_ptr<streams::interfaces::OutputStream> output;
    {
        std::lock_guard lock(frameMutex);
        input = std::exchange(inputStream, nullptr);
        output = std::exchange(outputStream, nullptr);
    }
    // The last references usually go here, outside the lock: releasing them closes the socket.
}

} // namespace korvo_http_websockets::connection
