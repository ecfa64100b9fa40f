#include "korvo_http_transport/http1/task_pool.hpp"

#include "korvo_http_transport/tests/test_server.hpp"
#include "platform/exception.hpp"
#include "platform/stack_trace.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korvo_http_primitives::handler::HttpRequestHandler;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_transport::http1::task_pool::defaultConfig;
using korvo_http_transport::http1::task_pool::Http1TransportConfig;
using korvo_http_transport::http1::task_pool::TaskPoolHttp1Transport;
using korvo_http_transport::testing::Client;
using korvo_http_transport::testing::eventually;
using korvo_http_transport::testing::freeLoopbackPort;
using korvo_http_transport::testing::LogCapture;
using korvo_http_transport::testing::TestServer;
using korvo_http_transport::testing::TransportLogLevel;
using korvo_http_transport::testing::WAIT_LIMIT;
using korvo_http_transport::testing::waitUntilListening;

// The whole reply when a handler leaves the response untouched: no headers and no body, so the end
// of the reply shows by the connection closing.
const std::string BARE_OK = "HTTP/1.1 200 OK\r\n\r\n";

std::shared_ptr<HttpRequestHandler> emptyHandler() {
    return HttpRequestHandler::of([](ServerHttpRequest&, ServerHttpResponse&) {});
}

// Keeps the default host, worker count and timeouts and replaces just the port, so a test does not
// depend on 8080 being free.
Http1TransportConfig freePortConfig() {
    auto config = defaultConfig();
    config.port = freeLoopbackPort();
    return config;
}

// Lets handler calls wait for the test, bounded.
class Gate {
public:
    // The flag is set under the mutex so that a waiter cannot miss the change between testing it
    // and going to sleep. It is never reset: calls that arrive later pass straight through.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    // Counts the arrival before blocking, so the test can see that a handler is inside. Both kinds
    // of waiter share one condition variable, hence notify_all. After WAIT_LIMIT the call goes on
    // even if the gate is still shut, so a failing test cannot hold a worker for good.
    void arriveAndWait() {
        std::unique_lock lock(mutex);
        ++arrivals;
        changed.notify_all();
        changed.wait_for(lock, WAIT_LIMIT, [this] { return opened; });
    }
    // Returns false when the limit passes first. The count is a running total of arrivals and does
    // not fall when calls leave, so it shows calls running together just while the gate is shut.
    bool waitForArrivals(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [&] { return arrivals >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    int arrivals = 0;
};

TEST(TaskPoolHttp1Transport, DefaultConfigListensOnLoopback8080WithFiveWorkers) {
    auto config = defaultConfig();
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 8080);
    EXPECT_EQ(config.workerCount, 5u);
    EXPECT_EQ(config.requestHeadTimeout, 10s);
    EXPECT_EQ(config.receiveTimeout, 10s);
    EXPECT_EQ(config.sendTimeout, 10s);
}

TEST(TaskPoolHttp1Transport, NullHandlerIsAnAssertionFailure) {
    // The check sits in the constructor: the exception comes without start() ever being called.
    EXPECT_THROW(TaskPoolHttp1Transport(nullptr, freePortConfig()), platform::AssertError);
}

TEST(TaskPoolHttp1Transport, StopWakesTheAcceptAndClosesTheListeningSocket) {
    LogCapture logs;
    auto config = freePortConfig();
    TaskPoolHttp1Transport transport(emptyHandler(), config);
    auto started = std::async(std::launch::async, [&] { transport.start(); });
    ASSERT_TRUE(waitUntilListening(config.port));
    EXPECT_TRUE(transport.isRunning());
    EXPECT_EQ(Client::exchange(config.port, "GET / HTTP/1.1\r\n\r\n"), BARE_OK);
    Client waiting(config.port); // its request has not come, so no worker has it

    transport.stop();
    EXPECT_FALSE(transport.isRunning());
    // start() can return just when its blocked accept has been woken, so a ready future proves
    // that the stop reached the loop.
    ASSERT_EQ(started.wait_for(WAIT_LIMIT), std::future_status::ready);
    // get() rethrows what start() may have thrown; wait_for alone would report a failed start as
    // ready too.
    started.get();

    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = korvo_http_transport::testing::loopback(config.port);
    // A refused connection shows that the listening socket is closed and not merely left unserved.
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(probe);
    // The idle connection is closed without a reply. Receiving an empty string here also means
    // that the close came within the client's receive limit.
    EXPECT_EQ(waiting.receiveUntilClosed(), "");

    auto port = std::to_string(config.port);
    // The full list is compared, so a stray warning from the wake-up or from the dropped
    // connection would fail the test.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO Starting Http1Transport server on port " + port + ".",
                                "INFO Stopping Http1Transport server on port " + port + "."}));
}

// The loop's own lines at DEBUG and TRACE, under its module's logger: one pass waits for
// connections before each accept; a connection is queued once its request is in (which may
// take another pass).
TEST(TaskPoolHttp1Transport, AcceptLoopLogsItsStepsAtDebugAndTrace) {
    TransportLogLevel trace(logvane::Level::TRACE);
    LogCapture logs;
    auto config = freePortConfig();
    TaskPoolHttp1Transport transport(emptyHandler(), config);
    auto started = std::async(std::launch::async, [&] { transport.start(); });
    const std::string logger = "k.h.task_pool ";
    auto loopLines = [&] {
        std::vector<std::string> lines;
        for (auto& line : logs.namedLines()) {
            if (line.starts_with(logger)) {
                lines.push_back(line.substr(logger.size()));
            }
        }
        return lines;
    };
    auto logged = [&](const std::string& line) {
        return eventually([&] {
            auto lines = loopLines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    };
    ASSERT_TRUE(logged("DEBUG Server is now listening."));
    EXPECT_EQ(Client::exchange(config.port, "GET / HTTP/1.1\r\n\r\n"), BARE_OK);
    ASSERT_TRUE(logged("TRACE Added handleClient() task to the task pool."));

    const std::string waiting = "TRACE Waiting to accept a new socket.";
    auto lines = loopLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], waiting);
    lines.erase(std::remove(lines.begin() + 3, lines.end(), waiting), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "DEBUG Bound the server socket to 127.0.0.1:" + std::to_string(config.port),
                  "DEBUG Server is now listening.",
                  waiting,
                  "TRACE Accepted a new socket.",
                  "TRACE Added handleClient() task to the task pool.",
              }));
    transport.stop();
    ASSERT_EQ(started.wait_for(WAIT_LIMIT), std::future_status::ready);
}

TEST(TaskPoolHttp1Transport, StopBeforeStartWarnsAndALaterStartServes) {
    LogCapture logs;
    auto config = freePortConfig();
    TaskPoolHttp1Transport transport(emptyHandler(), config);
    transport.stop(); // nothing listens yet, so the wake-up connection is refused
    auto port = std::to_string(config.port);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"INFO Stopping Http1Transport server on port " + port + ".",
                                        "WARN Failed to send empty request to stop server."}));

    // The early stop leaves nothing behind that would end this start: the same transport object
    // still binds, listens and serves.
    auto started = std::async(std::launch::async, [&] { transport.start(); });
    ASSERT_TRUE(waitUntilListening(config.port));
    EXPECT_EQ(Client::exchange(config.port, "GET / HTTP/1.1\r\n\r\n"), BARE_OK);
    transport.stop();
    ASSERT_EQ(started.wait_for(WAIT_LIMIT), std::future_status::ready);
}

TEST(TaskPoolHttp1Transport, StartFailuresPassOut) {
    struct Case {
        std::string name;
        std::string host;
    };
    // Holds its port for the whole test, so the bind in the first case finds it taken.
    TestServer occupant([](ServerHttpRequest&, ServerHttpResponse&) {});
    for (const auto& [name, host] : std::vector<Case>{
             {"port taken", "127.0.0.1"},
             {"host is a name, never looked up", "localhost"},
         }) {
        SCOPED_TRACE(name);
        auto config = defaultConfig();
        config.host = host;
        config.port = occupant.port();
        TaskPoolHttp1Transport transport(emptyHandler(), config);
        // start() runs on the test's own thread here, since it has to throw before it reaches its
        // blocking loop.
        EXPECT_THROW(transport.start(), platform::Exception);
    }
}

TEST(TaskPoolHttp1Transport, WorkersServeConnectionsAtTheSameTime) {
    constexpr int workers = 3;
    // Declared before the server, so it is destroyed after it: handlers use the gate by reference
    // until the server has stopped.
    Gate gate;
    TestServer server([&](ServerHttpRequest&, ServerHttpResponse&) { gate.arriveAndWait(); },
                      [](auto& config) { config.workerCount = workers; });
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < workers; ++i) {
        // Client::exchange blocks until the server closes the connection, so each request needs
        // its own thread; sent one after another, the first would wait at the gate and the others
        // would never start.
        replies.push_back(std::async(std::launch::async, [&] {
            return Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
        }));
    }
    // Every handler call waits at the gate, so all arriving proves they run at once.
    EXPECT_TRUE(gate.waitForArrivals(workers));
    // Reached even when the check above fails, so the handlers are released and the replies below
    // can be collected.
    gate.open();
    for (auto& reply : replies) {
        EXPECT_EQ(reply.get(), BARE_OK);
    }
}

TEST(TaskPoolHttp1Transport, StopFinishesTheServedRequestAndDropsQueuedConnections) {
    Gate gate;
    auto config = freePortConfig();
    // With one worker, a single request held at the gate keeps the next connection in the queue.
    config.workerCount = 1;
    TaskPoolHttp1Transport transport(
        HttpRequestHandler::of(
            [&](ServerHttpRequest&, ServerHttpResponse&) { gate.arriveAndWait(); }),
        config);
    auto started = std::async(std::launch::async, [&] { transport.start(); });
    ASSERT_TRUE(waitUntilListening(config.port)); // the probe is served at once, with no request

    Client served(config.port);
    served.send("GET / HTTP/1.1\r\n\r\n");
    // The second client may connect only once the worker is inside the first request; otherwise it
    // would be unclear which of the two is queued.
    ASSERT_TRUE(gate.waitForArrivals(1));
    Client queued(config.port);
    queued.send("GET / HTTP/1.1\r\n\r\n");

    transport.stop();
    // The gate is still shut at this point, so start() returns without waiting for the request in
    // progress.
    ASSERT_EQ(started.wait_for(WAIT_LIMIT), std::future_status::ready);
    gate.open();
    // The held request still gets its full reply after the stop, while the queued one is closed
    // without a byte although its request had been sent.
    EXPECT_EQ(served.receiveUntilClosed(), BARE_OK);
    EXPECT_EQ(queued.receiveUntilClosed(), "");
}

// Out of descriptors, an accept fails at once while the connection waits in the backlog, over and
// over: the loop must rest between tries instead of spinning through warnings.
TEST(TaskPoolHttp1Transport, AcceptOutOfDescriptorsRestsBetweenTries) {
#ifdef KORVO_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the undefined-behaviour sanitizer fails its checks without descriptors";
#endif
    // The symbol tables of logged stacks are loaded once, and need descriptors to load.
    (void)platform::symbolizeStack(platform::captureReturnAddresses(nullptr));
    LogCapture logs;
    auto config = freePortConfig();
    config.workerCount = 0; // accepted connections stay queued, so no descriptor is released
    TaskPoolHttp1Transport transport(emptyHandler(), config);
    auto started = std::async(std::launch::async, [&] { transport.start(); });
    ASSERT_TRUE(waitUntilListening(config.port));

    // Created before the limit drops, because making a socket takes a descriptor as well.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest unused descriptor number, so all numbers below it are in use.
    int lowestFree = ::dup(client);
    ::close(lowestFree);
    rlimit exhausted = saved;
    // The limit is one above the highest number allowed. If dup gave 12, a limit of 12 permits 0
    // to 11, all taken, and the next accept fails. Just the soft limit is lowered; with the hard
    // limit kept, the process may raise it again afterwards.
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    sockaddr_in address = korvo_http_transport::testing::loopback(config.port);
    // The kernel completes the handshake into the backlog without an accept, and the client's
    // descriptor already exists, so this connect can succeed while the server is out of
    // descriptors.
    bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    std::this_thread::sleep_for(500ms);
    // Restored before anything else is checked: the wake-up connection made by stop() and the
    // reading of the captured log both need a descriptor.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(connected);

    transport.stop(); // the loop still runs: the stop reaches it
    ASSERT_EQ(started.wait_for(WAIT_LIMIT), std::future_status::ready);
    ::close(client);
    int warnings = 0;
    for (const auto& line : logs.lines()) {
        warnings += line == "WARN Failed to accept socket connection." ? 1 : 0;
    }
    // At least one warning proves that the shortage was really met; without it the upper bound
    // would hold for a loop that never failed.
    EXPECT_GE(warnings, 1);
    // Twenty warnings in the 500 ms window mean a rest of about 25 ms per try on average; a loop
    // without a rest would go far past that.
    EXPECT_LE(warnings, 20);
}

} // namespace
