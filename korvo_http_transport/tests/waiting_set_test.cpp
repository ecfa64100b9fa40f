#include "korvo_http_transport/http1/waiting_set.hpp"

#include "korvo_http_transport/tests/test_server.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Connections wait for their requests on the accept loop's thread, seen from outside: through
// a transport with a test handler, on a loopback port.

namespace {

using namespace std::chrono_literals;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_transport::testing::Client;
using korvo_http_transport::testing::LogCapture;
using korvo_http_transport::testing::TestServer;
using korvo_http_transport::testing::WAIT_LIMIT;

const std::string GET = "GET /ok HTTP/1.1\r\n\r\n";

// The targets that reached the handler, and a gate that holds requests for /hold.
class Handled {
public:
    void handle(ServerHttpRequest& request, ServerHttpResponse& response) {
        std::unique_lock lock(mutex);
        urls.push_back(request.url);
        changed.notify_all();
        if (request.url == "/hold") {
            changed.wait_for(lock, WAIT_LIMIT, [this] { return released; });
        }
        lock.unlock();
        // A chunked body is read to its end; any other by its length, if any.
        bool chunked = request.headers.contains("Transfer-Encoding");
        response.writeBodyString(request.readBodyAsString(chunked), "text/plain");
    }
    bool waitForHandled(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [&] { return urls.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return urls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> urls;
    bool released = false;
};

std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// Many more silent, slow-head and slow-body clients than workers, each with time enough left
// to hold a worker far beyond the test's own wait: ordinary requests are still answered, and
// none of the stalled ones ever reaches the handler.
TEST(WaitingSet, SilentAndSlowClientsNeverHoldAWorker) {
    Handled handled;
    TestServer server([&](auto& request, auto& response) { handled.handle(request, response); },
                      [](auto& config) {
                          config.workerCount = 2;
                          config.requestHeadTimeout = 60s;
                          config.bufferedBodyTimeout = 60s;
                      });
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<Client>(server.port())); // silent
        stalled.push_back(std::make_unique<Client>(server.port()));
        stalled.back()->send("GET /slow-head HTTP/1.1\r\nHost: exa");
        stalled.push_back(std::make_unique<Client>(server.port()));
        stalled.back()->send("POST /slow-body HTTP/1.1\r\nContent-Length: 60000\r\n\r\nsome");
    }
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < stalled.size(); ++i) {
            if (i % 3 != 0) {
                stalled[i]->send("x"); // slow, not gone
            }
        }
        EXPECT_EQ(Client::exchange(server.port(), GET), answer(""));
    }
    for (auto& client : stalled) {
        EXPECT_TRUE(client->isQuietAndOpen());
    }
    EXPECT_EQ(handled.seen(), std::vector<std::string>(5, "/ok"));
}

// While the only worker is held by a request, clients that miss a deadline are closed without
// a byte and without a log line: by the waiting thread, since no worker was free. The head's
// deadline counts from the accept, however steadily its bytes come.
TEST(WaitingSet, ClientsMissingTheirDeadlineAreClosedWithoutAWorker) {
    LogCapture logs;
    Handled handled;
    TestServer server([&](auto& request, auto& response) { handled.handle(request, response); },
                      [](auto& config) {
                          config.requestHeadTimeout = 300ms;
                          config.bufferedBodyTimeout = 300ms;
                      });
    Client holder(server.port());
    holder.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(handled.waitForHandled(1));
    logs.clear();

    struct Case {
        std::string name;
        std::string sentAtOnce;
        std::string trickled; // a byte every 20 ms, longer than the deadline allows
    };
    const std::string manyBytes(100, 'a');
    std::vector<Case> cases = {
        {"silent", "", ""},
        {"head that never ends", "GET / HTTP/1.1\r\nHost: x", ""},
        {"head trickled past its deadline", "GET / HTTP/1.1\r\nX-Slow: ", manyBytes},
        {"body that never ends", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
        {"length beside a coding, no body",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
        {"body trickled past its deadline", "POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n",
         manyBytes},
    };
    std::vector<std::future<std::string>> outcomes;
    for (const auto& row : cases) {
        outcomes.push_back(std::async(std::launch::async, [&server, row] {
            Client client(server.port());
            client.send(row.sentAtOnce);
            if (!row.trickled.empty() && client.trickle(row.trickled, 20ms)) {
                return std::string("sent every byte");
            }
            return client.receiveUntilClosed();
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].get(), "");
    }
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});

    handled.release();
    EXPECT_EQ(holder.receiveUntilClosed(), answer(""));
    EXPECT_EQ(handled.seen(), std::vector<std::string>{"/hold"});
}

// A head and body whose every byte comes in a segment of its own are served whole, within the
// deadlines, whether the body's length is declared or chunked.
TEST(WaitingSet, RequestsArrivingOneByteAtATimeAreServed) {
    Handled handled;
    TestServer server([&](auto& request, auto& response) { handled.handle(request, response); });
    for (const std::string request :
         {"POST /declared HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
          "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Client client(server.port());
        ASSERT_TRUE(client.trickle(request, 1ms));
        EXPECT_EQ(client.receiveUntilClosed(), answer("hello world"));
    }
}

TEST(WaitingSet, RequestHeadTimeoutZeroIsNoLimit) {
    Handled handled;
    TestServer server([&](auto& request, auto& response) { handled.handle(request, response); },
                      [](auto& config) {
                          config.requestHeadTimeout = 0ms;
                          config.bufferedBodyTimeout = 100ms; // the loop keeps making passes
                      });
    Client silent(server.port());
    Client paused(server.port());
    paused.send("GET /paused HT");
    std::this_thread::sleep_for(400ms);
    paused.send("TP/1.1\r\n\r\n");
    EXPECT_EQ(paused.receiveUntilClosed(), answer(""));
    EXPECT_TRUE(silent.isQuietAndOpen());
    silent.send(GET);
    EXPECT_EQ(silent.receiveUntilClosed(), answer(""));
    EXPECT_EQ(handled.seen(), (std::vector<std::string>{"/paused", "/ok"}));
}

} // namespace
