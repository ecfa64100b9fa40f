#include "korvo_http_transport/http1/waiting_set.hpp"

#include "korvo_http_transport/tests/test_server.hpp"
#include "platform/stack_trace.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Connections wait for their requests, and their clients take their answers, on the accept
// loop's thread: seen from outside, through a transport with a test handler on a loopback
// port, and from inside, with the waiting set driven by the test over loopback connections.

namespace {

using namespace std::chrono_literals;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_transport::testing::Client;
using korvo_http_transport::testing::LogCapture;
using korvo_http_transport::testing::loopback;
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

// A time limit of zero is no limit, and so is one too long for the clock: no deadline wraps
// round to one long past (the undefined-behaviour sanitizer checks the sums), so a silent
// client stays, a paused one is served, and its answer is sent.
TEST(WaitingSet, TimeLimitsOfZeroOrTooLongForTheClockAreNone) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        TestServer::Configure configure;
    };
    for (const auto& row : std::vector<Case>{
             {"zero",
              [](auto& config) {
                  config.requestHeadTimeout = 0ms;
                  config.bufferedBodyTimeout = 100ms; // the loop keeps making passes
              }},
             {"too long for the clock",
              [](auto& config) {
                  config.requestHeadTimeout = milliseconds::max();
                  config.bufferedBodyTimeout = milliseconds::max();
                  config.receiveTimeout = milliseconds::max();
                  config.sendTimeout = milliseconds::max();
              }},
         }) {
        SCOPED_TRACE(row.name);
        Handled handled;
        TestServer server([&](auto& request, auto& response) { handled.handle(request, response); },
                          row.configure);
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
}

// An answer far larger than the socket buffers, for clients that take it slowly or not at
// all: with the one worker free again as soon as its handler has returned, ordinary requests
// are answered while those clients are still connected, though the send time-out would let
// each of them keep a waiting worker far longer than this test waits.
TEST(WaitingSet, AnswersToStalledAndSlowReadersHoldNoWorker) {
    const std::string big(6 << 20, 'x');
    TestServer server(
        [&](ServerHttpRequest& request, ServerHttpResponse& response) {
            response.writeBodyString(request.url == "/big" ? big : "ok", "text/plain");
        },
        [](auto& config) { config.sendTimeout = 60s; });
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<Client>(server.port()));
        readers.back()->send("GET /big HTTP/1.1\r\n\r\n");
    }
    std::atomic<bool> stop = false;
    std::thread slowReading([&] {
        // One of them takes a little now and then; the others take nothing.
        while (!stop.load()) {
            (void)readers[0]->receive(1024);
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), answer("ok"));
    }
    stop.store(true);
    slowReading.join();
    for (std::size_t i = 1; i < readers.size(); ++i) {
        EXPECT_EQ(readers[i]->receive(17), "HTTP/1.1 200 OK\r\n") << "reader " << i;
    }
}

// A POST whose head asks to switch protocols still has its body waited for on the loop's
// thread, so a client trickling it holds no worker; once the body is in, what follows it is the
// new protocol's, and reaches the upgraded connection in order.
TEST(WaitingSet, BodyBesideUpgradeIsWaitedForAndTheNewProtocolFollowsIt) {
    std::mutex mutex;
    std::string afterBody;
    TestServer server([&](ServerHttpRequest& request, ServerHttpResponse& response) {
        std::string body = request.readBodyAsString(false);
        if (request.url != "/up") {
            response.writeBodyString("ok", "text/plain");
            return;
        }
        std::uint8_t frame[5];
        auto read = request.inputStream->readFromStream(frame);
        std::lock_guard lock(mutex);
        afterBody =
            body + "|" +
            (read.hasError() ? read.error().message : std::string(frame, frame + read.count()));
        response.writeBodyString(afterBody, "text/plain");
    });
    Client trickling(server.port());
    trickling.send("POST /slow HTTP/1.1\r\nUpgrade: x\r\nContent-Length: 60000\r\n\r\n");
    std::thread slowBody([&] { (void)trickling.trickle(std::string(20, 'b'), 20ms); });
    EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), answer("ok"));
    EXPECT_EQ(Client::exchange(server.port(),
                               "POST /up HTTP/1.1\r\nUpgrade: x\r\nContent-Length: 5\r\n\r\n"
                               "hello\x81\x03"
                               "abc"),
              answer("hello|\x81\x03"
                     "abc"));
    slowBody.join();
    EXPECT_TRUE(trickling.isQuietAndOpen());
}

// Connections held by a process of its own (with a descriptor limit of its own), each having
// sent `opening`, for 3 s; the handle is closed once they have all connected.
FILE* holdConnections(std::uint16_t port, int count, const std::string& opening) {
    std::string command = "python3 -c 'import resource, socket, time\n"
                          "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                          "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                          "held = [socket.create_connection((\"127.0.0.1\", " +
                          std::to_string(port) + ")) for _ in range(" + std::to_string(count) +
                          ")]\n"
                          "[s.sendall(b\"" +
                          opening +
                          "\") for s in held]\n"
                          "print(len(held), flush=True)\n"
                          "time.sleep(3)'";
    FILE* holder = ::popen(command.c_str(), "r");
    EXPECT_NE(holder, nullptr);
    char connected[16] = {};
    EXPECT_NE(std::fgets(connected, sizeof(connected), holder), nullptr);
    EXPECT_EQ(std::string(connected), std::to_string(count) + "\n");
    // Connected is not accepted: give the loop time to take what the descriptors allow.
    std::this_thread::sleep_for(300ms);
    return holder;
}

// Descriptors running short: the oldest connections that have sent nothing are ended to make
// room, so that a new client is accepted; and however many connections that cannot be ended
// arrive, a few descriptors stay free, so that a handler already at work can still open the
// file its answer needs. Only the server's own descriptors count, within a limit set low.
TEST(WaitingSet, DescriptorsRunningShortLeaveRoomForNewClientsAndTheirFiles) {
#ifdef KORVO_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the undefined-behaviour sanitizer fails its checks without descriptors";
#endif
    // The symbol tables of logged stacks are loaded once, and need descriptors to load.
    (void)platform::symbolizeStack(platform::captureReturnAddresses(nullptr));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit scarce = saved;
    scarce.rlim_cur = static_cast<rlim_t>(lowestFree + 120);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = true;
        TestServer server(
            [&](ServerHttpRequest& request, ServerHttpResponse& response) {
                if (request.url == "/held") {
                    std::unique_lock lock(mutex);
                    held = true;
                    changed.notify_all();
                    changed.wait_for(lock, WAIT_LIMIT, [&] { return released; });
                }
                int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (file < 0) {
                    throw platform::Exception("no descriptor for the answer's file");
                }
                ::close(file);
                response.writeBodyString("ok", "text/plain");
            },
            [](auto& config) { config.requestHeadTimeout = 60s; });

        FILE* silent = holdConnections(server.port(), 300, "");
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), answer("ok"));
        }
        ::pclose(silent);

        released = false;
        Client early(server.port());
        early.send("GET /held HTTP/1.1\r\n\r\n");
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, WAIT_LIMIT, [&] { return held; }));
        }
        FILE* slow = holdConnections(server.port(), 300, "GET / HTTP/1.1\\r\\nX: ");
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        EXPECT_EQ(early.receiveUntilClosed(), answer("ok"));
        ::pclose(slow);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The waiting set driven directly, over loopback connections: `client` is the test's end,
// `server` the one the set takes over.
struct Connection {
    int client = -1;
    std::shared_ptr<streams::types::socket::Socket> server;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (client >= 0) {
            ::close(client);
        }
    }
};

// Buffers of `clientReceive` and `serverSend` bytes (0 leaves the system's own), so that the
// system holds no more of an answer than a test wants.
std::unique_ptr<Connection> connectPair(int clientReceive = 0, int serverSend = 0) {
    int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listening, 1), 0);
    EXPECT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto pair = std::make_unique<Connection>();
    pair->client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientReceive > 0) {
        ::setsockopt(pair->client, SOL_SOCKET, SO_RCVBUF, &clientReceive, sizeof(clientReceive));
    }
    EXPECT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    if (serverSend > 0) {
        ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &serverSend, sizeof(serverSend));
    }
    ::close(listening);
    pair->server = std::make_shared<streams::types::socket::Socket>(accepted);
    return pair;
}

void sendAll(int descriptor, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto got = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(got, 0) << "the set stopped receiving";
        sent += static_cast<std::size_t>(got);
    }
}

// Reads what has come until the server's close; false when it is still open after `within`.
bool drainUntilClosed(int descriptor, std::chrono::milliseconds within) {
    auto giveUpAt = std::chrono::steady_clock::now() + within;
    char buffer[64 * 1024];
    while (true) {
        auto got = ::recv(descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (got > 0) {
            continue;
        }
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

using korvo_http_transport::http1::held_bytes::HeldBytes;
using korvo_http_transport::http1::unsent_answer::FailureReport;
using korvo_http_transport::http1::unsent_answer::UnsentAnswer;
using korvo_http_transport::http1::waiting_set::ArrivedConnection;
using korvo_http_transport::http1::waiting_set::Clock;
using korvo_http_transport::http1::waiting_set::WaitingSet;

// Lets the set work for `duration`, as the accept loop would.
void runFor(WaitingSet& set, std::chrono::milliseconds duration) {
    std::vector<ArrivedConnection> arrived;
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        (void)set.wait(std::min(end, Clock::now() + 10ms), arrived);
    }
}

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

// The answer's pace counts what its client takes, after an allowance from the first byte: a
// client taking twice the minimum rate in bursts, with pauses far longer than the allowance
// between them, gets every byte in order; one taking half of it is cut off with the log line of
// a send that ran out of time, as the writer's failure would have read.
TEST(WaitingSet, AnswerIsPacedByWhatItsClientTakes) {
    constexpr std::size_t RATE = 256 * 1024;
    const std::string body = patterned(1 << 20);
    struct Case {
        const char* name;
        std::chrono::milliseconds pause; // between takes of 128 KiB
        bool whole;
    };
    for (const Case& row :
         {Case{"twice the rate", 250ms, true}, Case{"half the rate", 1000ms, false}}) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        WaitingSet set({.sendTimeout = 200ms, .minimumSendRate = RATE});
        auto pair = connectPair(128 * 1024, 16 * 1024);
        HeldBytes unsent;
        unsent.append({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        set.adopt(UnsentAnswer{.socket = std::exchange(pair->server, nullptr),
                               .unsent = std::move(unsent),
                               .sent = 0,
                               .firstByteAt = Clock::now(),
                               .report = FailureReport::HANDLER_WRITE});
        std::atomic<bool> done = false;
        std::string received;
        std::thread reader([&] {
            std::vector<char> buffer(128 * 1024);
            auto giveUpAt = std::chrono::steady_clock::now() + WAIT_LIMIT;
            while (std::chrono::steady_clock::now() < giveUpAt) {
                std::size_t chunk = 0;
                while (chunk < buffer.size()) {
                    auto got =
                        ::recv(pair->client, buffer.data() + chunk, buffer.size() - chunk, 0);
                    if (got <= 0) {
                        received.append(buffer.data(), chunk);
                        done.store(true);
                        return;
                    }
                    chunk += static_cast<std::size_t>(got);
                }
                received.append(buffer.data(), chunk);
                std::this_thread::sleep_for(row.pause);
            }
            done.store(true);
        });
        auto giveUpAt = Clock::now() + WAIT_LIMIT;
        while (!done.load() && Clock::now() < giveUpAt) {
            runFor(set, 50ms);
        }
        reader.join();
        if (row.whole) {
            EXPECT_TRUE(received == body) << received.size() << " bytes of " << body.size();
            EXPECT_EQ(logs.lines(), std::vector<std::string>{});
        } else {
            EXPECT_LT(received.size(), body.size());
            EXPECT_EQ(received, body.substr(0, received.size()));
            EXPECT_EQ(logs.lines(),
                      std::vector<std::string>{"ERROR Exception thrown while handling request."});
        }
        EXPECT_EQ(set.heldBytes(), 0u);
    }
}

// Bytes that would pass the budget make room: the larger connections go first, the slowest of
// them first, whether they wait for a request or send an answer; one that holds only a few KiB
// stays while a larger one is left, however slow it is. Nothing is logged.
TEST(WaitingSet, MemoryBudgetEndsTheSlowestOfTheLargestFirst) {
    LogCapture logs;
    WaitingSet set({.requestHeadTimeout = 60s,
                    .bufferedBodyTimeout = 60s,
                    .bufferedBodyLimit = 1 << 20,
                    .sendTimeout = 60s,
                    .minimumSendRate = 1,
                    .heldBytesBudget = 640 * 1024});
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
    auto now = Clock::now();
    // A request whose client has sent `bytes` since `acceptedAt`.
    auto request = [&](std::size_t bytes, Clock::time_point acceptedAt) {
        auto pair = connectPair();
        sendAll(pair->client, head + std::string(bytes - head.size(), 'b'));
        std::this_thread::sleep_for(20ms); // all of it arrived
        EXPECT_FALSE(set.admit(pair->server, acceptedAt).has_value());
        pair->server.reset();
        return pair;
    };
    auto slowLarge = request(96 * 1024, now - 10s);
    auto fastLarge = request(96 * 1024, now);
    auto slowestSmall = request(4 * 1024, now - 1000s);
    // An answer of 400 KiB whose client takes nothing, begun 100 s ago.
    auto reading = connectPair(16 * 1024, 16 * 1024);
    HeldBytes unsent;
    const std::string answer = patterned(400 * 1024);
    unsent.append({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    set.adopt(UnsentAnswer{.socket = std::exchange(reading->server, nullptr),
                           .unsent = std::move(unsent),
                           .sent = 0,
                           .firstByteAt = now - 100s,
                           .report = FailureReport::HANDLER_WRITE});
    runFor(set, 50ms);
    ASSERT_LT(set.heldBytes(), 640u * 1024);

    // A fast client whose bytes would pass the budget: the answer, the slowest large one, goes.
    auto trigger = request(96 * 1024, Clock::now());
    runFor(set, 50ms);
    EXPECT_TRUE(drainUntilClosed(reading->client, 2s));
    for (auto* open : {&slowLarge, &fastLarge, &slowestSmall, &trigger}) {
        EXPECT_FALSE(drainUntilClosed((*open)->client, 0ms));
    }
    // More of them: the slow request goes next, while the small one stays.
    std::thread more([&] { sendAll(trigger->client, std::string(400 * 1024, 'c')); });
    runFor(set, 200ms);
    more.join();
    EXPECT_TRUE(drainUntilClosed(slowLarge->client, 1s));
    for (auto* open : {&fastLarge, &slowestSmall, &trigger}) {
        EXPECT_FALSE(drainUntilClosed((*open)->client, 0ms));
    }
    EXPECT_LE(set.heldBytes(), 640u * 1024);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

} // namespace
