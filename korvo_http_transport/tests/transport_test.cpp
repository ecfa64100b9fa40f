#include "korvo_http_transport/http1/transport.hpp"

#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/tests/test_server.hpp"
#include "platform/exception.hpp"
#include "streams/tests/socket_pair.hpp"
#include "streams/tests/test_streams.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;
using korvo_http_transport::http1::transport::HeaderMap;
using korvo_http_transport::http1::transport::parseHeaders;
using korvo_http_transport::http1::transport::readHttpRequest;
using korvo_http_transport::testing::Client;
using korvo_http_transport::testing::LogCapture;
using korvo_http_transport::testing::TestServer;
using streams::primitives::StreamError;
using streams::testing::ScriptedInputStream;

// Parsing, over in-memory streams --------------------------------------------------------------

TEST(ParseHeaders, KeepsNamesExactlyAndValuesInOrder) {
    // Pieces of 7 bytes make the tokens straddle reads: "Host: e", then "xample" with its CR, and
    // the LF only in the third piece. The parser has to find a CRLF that is split between two
    // pieces.
    auto stream = ScriptedInputStream::inPieces("Host: example\r\n"
                                                "Spaced:example   \r\n"
                                                "Tabbed:\tvalue\r\n"
                                                "X: a\r\n"
                                                "x: c\r\n"
                                                "X: b\r\n"
                                                ": no name\r\n"
                                                "Empty:\r\n"
                                                "\r\n"
                                                "body",
                                                7);
    auto result = parseHeaders(&stream);
    ASSERT_FALSE(result.hasError()) << result.error().message;
    // Blanks around a value are dropped but a tab is kept. Names are compared by case, so "X"
    // collects "a" and "b" around the separate "x". An empty name and an empty value are both
    // accepted; only the colon is required.
    HeaderMap expected = {
        {"Host", {"example"}}, {"Spaced", {"example"}}, {"Tabbed", {"\tvalue"}}, {"X", {"a", "b"}},
        {"x", {"c"}},          {"", {"no name"}},       {"Empty", {""}},
    };
    EXPECT_EQ(result.headers(), expected);
    // Parsing stops right behind the blank line. Had it swallowed more, the start of the body
    // would be lost to whoever reads the stream next.
    EXPECT_EQ(stream.unread(), "body");
}

TEST(ParseHeaders, AcceptsAHundredLinesAndRefusesTheHundredAndFirst) {
    // The names H0 to H99 are all different, so each line makes an entry of its own and the size
    // of the map equals the number of lines.
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += "H" + std::to_string(i) + ": v\r\n";
    }
    auto accepted = ScriptedInputStream::inPieces(hundred + "\r\n", 8192);
    auto result = parseHeaders(&accepted);
    ASSERT_FALSE(result.hasError()) << result.error().message;
    EXPECT_EQ(result.headers().size(), 100u);

    // H100 is the 101st line, because counting starts at H0. The block is otherwise well formed,
    // so the count alone is what gets it refused.
    auto refused = ScriptedInputStream::inPieces(hundred + "H100: v\r\n\r\n", 8192);
    auto failure = parseHeaders(&refused);
    ASSERT_TRUE(failure.hasError());
    EXPECT_EQ(failure.error(), StreamError("Too many header lines: more than 100.", 1));
}

// One malformed head and the exact error expected for it.
struct RequestCase {
    std::string name;
    std::string head;
    std::string message;
    // -1 when the stream ends before the method is complete, 0 when it ends later or a header has
    // no colon, 1 for a broken limit or a wrong version. The server tests below show the
    // difference: a client that leaves at -1 is not logged, one that leaves at 0 is.
    std::int32_t code;
};

TEST(ReadHttpRequest, ReportsEachMalformedHeadWithItsCode) {
    // The limit of 1024 bytes includes the delimiter. With 1024 letters the blank would be byte
    // 1025, so the search gives up.
    const std::string longMethod(1024, 'M');
    // In the row with two blanks the second blank ends an empty target at once, so the rest, "/
    // HTTP/1.1", is taken as the version and reported as such. The version is compared by case,
    // and 1.0 is refused like an unknown one.
    for (const auto& row : std::vector<RequestCase>{
             {"nothing", "", "Failed to read a single element", -1},
             {"ends in the method", "GE", "Failed to read a single element", -1},
             {"ends after the method", "GET ", "Failed to read a single element", 0},
             {"ends in the headers", "GET / HTTP/1.1\r\nHost: x\r\n",
              "Failed to read a single element", 0},
             {"method over the limit", longMethod + " / HTTP/1.1\r\n\r\n",
              "Couldn't find target \" \" after reading 1024 bytes.", 1},
             {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "Invalid HTTP version: HTTP/1.0", 1},
             {"lower-case version", "GET / http/1.1\r\n\r\n", "Invalid HTTP version: http/1.1", 1},
             {"two blanks after the method", "GET  / HTTP/1.1\r\n\r\n",
              "Invalid HTTP version: / HTTP/1.1", 1},
             {"header without a colon", "GET / HTTP/1.1\r\nBad header\r\n\r\n",
              "Invalid header field: Bad header", 0},
         }) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh stream, since the previous one has been consumed. Pieces of 5
        // bytes split even the short heads over several reads.
        auto stream =
            std::make_shared<ScriptedInputStream>(ScriptedInputStream::inPieces(row.head, 5));
        auto result = readHttpRequest(stream, {});
        ASSERT_TRUE(result.hasError());
        EXPECT_EQ(result.error(), StreamError(row.message, row.code));
    }
}

TEST(ReadHttpRequest, BuildsTheRequestAndLeavesTheBodyToItsInputStream) {
    // The head asks for several rules at once: a lower-case method that must stay as sent, an
    // escaped blank and an escaped slash in the path, and a query with both an escape and a plus
    // sign.
    auto stream = std::make_shared<ScriptedInputStream>(ScriptedInputStream::inPieces(
        "post /a%20b%2Fc?x=%2F&y=1+2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 3));
    auto result = readHttpRequest(
        stream, korvo_http_primitives::address::ClientAddress::ofIPv4({{127, 0, 0, 1}, 40000}));
    ASSERT_FALSE(result.hasError()) << result.error().message;
    // The request is moved out of the result, so the result must not be used for it afterwards.
    ServerHttpRequest request = std::move(result).request();

    EXPECT_EQ(request.method, "post");
    EXPECT_EQ(request.url, "/a b%2Fc?x=%2F&y=1+2"); // reserved escapes stay, "+" stays
    // Parameters are decoded further than the URL: "x=%2F" gives "/" and "y=1+2" gives "1 2",
    // while the URL above still shows both as they were sent.
    ASSERT_EQ(request.queryParams.size(), 2u);
    EXPECT_EQ(request.queryParams[0].key, "x");
    EXPECT_EQ(request.queryParams[0].values, std::vector<std::string>{"/"});
    EXPECT_EQ(request.queryParams[1].values, std::vector<std::string>{"1 2"});
    EXPECT_EQ(request.headers.at("Content-Length"), std::vector<std::string>{"4"});
    EXPECT_EQ(request.clientAddress.toString(), "127.0.0.1:40000");
    // The body is read only now, from the stream that the head was read from. Content-Length says
    // 4, which is just the length of "body".
    EXPECT_EQ(request.readBodyAsString(false), "body");
}

TEST(ReadHttpRequest, AcceptsTokensThatFillTheLimitExactly) {
    // The method is 1023 bytes and its blank makes 1024. The target is one slash and 1022 letters,
    // again 1023 bytes before its blank. One byte more in either would be over the limit, as the
    // row with 1024 letters above shows.
    const std::string method(1023, 'M');
    const std::string target = "/" + std::string(1022, 't');
    const std::string header = "N: " + std::string(1019, 'v'); // 1022 bytes and CRLF
    auto stream = std::make_shared<ScriptedInputStream>(ScriptedInputStream::inPieces(
        method + " " + target + " HTTP/1.1\r\n" + header + "\r\n\r\n", 8192));
    auto result = readHttpRequest(stream, {});
    ASSERT_FALSE(result.hasError()) << result.error().message;
    EXPECT_EQ(result.request().method, method);
    EXPECT_EQ(result.request().url, target);
    // Of the 1022 bytes before the CRLF, "N: " takes 3, which leaves 1019 for the value.
    EXPECT_EQ(result.request().headers.at("N").front().size(), 1019u);
}

TEST(ReadHttpRequest, MalformedEscapeThrows) {
    // The first two are not hexadecimal, once in the path and once in the query. "%C3" is valid
    // hexadecimal, but it opens a two-byte UTF-8 sequence whose second byte never comes.
    for (const std::string target : {"/%zz", "/?x=%zz", "/%C3"}) {
        auto stream = std::make_shared<ScriptedInputStream>(
            ScriptedInputStream::inPieces("GET " + target + " HTTP/1.1\r\n\r\n", 8192));
        // A bad escape leaves as an exception and not as an error in the result, so a caller of
        // readHttpRequest has to handle both ways of failing.
        EXPECT_THROW((void)readHttpRequest(stream, {}), platform::UriDecodingException) << target;
    }
}

TEST(GetAddress, NamesThePeerByItsKind) {
    using korvo_http_primitives::address::ClientAddressType;
    using korvo_http_transport::http1::transport::getAddress;
    using streams::types::socket::Socket;

    auto tcp = streams::testing::tcpSocketPair();
    sockaddr_in local{};
    // getsockname reads this as the size of the buffer before it writes the real length, so it has
    // to be set first.
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(tcp.local, reinterpret_cast<sockaddr*>(&local), &length), 0);
    // The descriptor is taken out of the pair and -1 is left behind, so that the Socket is its
    // only owner and it is not closed twice.
    Socket tcpPeer(std::exchange(tcp.peer, -1));
    auto ipv4 = getAddress(tcpPeer);
    EXPECT_EQ(ipv4.type, ClientAddressType::IPV4);
    // The local end's own address is what the other end must report as its peer. The port is in
    // network byte order in the structure, hence the conversion.
    EXPECT_EQ(ipv4.toString(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

    auto unixPair = streams::testing::unixSocketPair();
    Socket unixPeer(unixPair.takeLocal());
    auto unnamed = getAddress(unixPeer);
    EXPECT_EQ(unnamed.type, ClientAddressType::UNIX_SOCKET);
    // The ends of a socket pair are bound to no path, so the kind is known while the path stays
    // empty.
    EXPECT_EQ(unnamed.unixSocketAddress.path, "");

    // A socket without a peer cannot tell one.
    Socket unconnected(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(getAddress(unconnected).type, ClientAddressType::UNKNOWN);
}

// Serving, over real loopback connections ------------------------------------------------------

// Every failure of the table, seen from outside: what the client receives, which line is logged,
// and that the single worker still serves the next request.
struct FailureCase {
    std::string name;
    std::string request;
    // The start of the one line logged, "" for none. The exact messages are checked above; a
    // message with a raw CR LF is cut by the console's line feed.
    std::string logged;
    // Whether the client ends its sending side. A request whose own bytes decide its outcome
    // is read without: the server must not wait for more.
    bool endsSending = false;
};

TEST(HandleClient, RefusedRequestsGetNoResponseAndTheWorkerGoesOn) {
    LogCapture logs;
    // A head the server wrongly went on waiting for would end at its deadline, unlogged.
    auto shortHeadTime = [](auto& config) {
        config.requestHeadTimeout = 5s;
    };
    TestServer server(
        [](ServerHttpRequest& request, ServerHttpResponse& response) {
            if (request.url == "/throw") {
                throw std::runtime_error("handler failed");
            }
            if (request.url == "/assert") {
                platform::assertFailure("handler broke an invariant");
            }
            if (request.url == "/partial-then-throw") {
                response.writeBodyString("partial", "text/plain");
                throw std::runtime_error("handler failed late");
            }
            response.writeBodyString("ok", "text/plain");
        },
        shortHeadTime);
    std::string hundredAndOneHeaders;
    for (int i = 0; i < 101; ++i) {
        hundredAndOneHeaders += "H" + std::to_string(i) + ": v\r\n";
    }
    const std::string warn = "WARN Failed to read request: ";
    for (const auto& row : std::vector<FailureCase>{
             {"no bytes at all", "", "", true},
             {"closed inside the method", "GE", "", true},
             {"closed after the method", "GET ", warn + "Failed to read a single element", true},
             {"closed inside the headers",
              "GET / HTTP/1.1\r\nHost:", warn + "Failed to read a single element", true},
             {"method over the limit", std::string(1024, 'M') + " / HTTP/1.1\r\n\r\n",
              warn + "Couldn't find target \" \" after reading 1024 bytes."},
             {"header line over the limit",
              "GET / HTTP/1.1\r\nX: " + std::string(1021, 'v') + "\r\n\r\n",
              warn + "Couldn't find target \"\\x0D\\x0A\" after reading 1024 bytes."},
             {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", warn + "Invalid HTTP version: HTTP/1.0"},
             {"header without a colon", "GET / HTTP/1.1\r\nBad header\r\n\r\n",
              warn + "Invalid header field: Bad header"},
             {"too many header lines", "GET / HTTP/1.1\r\n" + hundredAndOneHeaders + "\r\n",
              warn + "Too many header lines: more than 100."},
             {"malformed escape in the path", "GET /%zz HTTP/1.1\r\n\r\n", ""},
             {"malformed escape in the query", "GET /?x=%4 HTTP/1.1\r\n\r\n", ""},
             {"handler throws", "GET /throw HTTP/1.1\r\n\r\n",
              "ERROR Exception thrown while handling request."},
             {"handler fails an assertion", "GET /assert HTTP/1.1\r\n\r\n",
              "ERROR Throwable error while handling request: handler broke an invariant"},
         }) {
        SCOPED_TRACE(row.name);
        logs.clear();
        Client client(server.port());
        client.send(row.request);
        if (row.endsSending) {
            client.shutdownSending();
        }
        EXPECT_EQ(client.receiveUntilClosed(), "");
        auto lines = logs.lines();
        if (row.logged.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            EXPECT_TRUE(lines[0].starts_with(row.logged)) << lines[0];
        }

        EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
    }

    logs.clear();
    EXPECT_EQ(Client::exchange(server.port(), "GET /partial-then-throw HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain\r\n\r\npartial");
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"ERROR Exception thrown while handling request."});
}

// The lines of serving one request at DEBUG and TRACE, under the loggers of the connection
// handling and of the response stream, for a response whose head the server flushes itself.
TEST(HandleClient, ServingLogsItsStepsAtDebugAndTrace) {
    korvo_http_transport::testing::TransportLogLevel trace(logvane::Level::TRACE);
    LogCapture logs;
    TestServer server([](ServerHttpRequest&, ServerHttpResponse& response) {
        // Two values under one name show both forms: joined as "a, b" on the wire, listed one by
        // one in the log. The handler writes no body, which leaves the sending of the head to the
        // server.
        response.headers.add("X-Test", "a");
        response.headers.add("X-Test", "b");
    });
    Client client(server.port());
    client.send("GET /a%20b?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receiveUntilClosed(), "HTTP/1.1 200 OK\r\nX-Test: a, b\r\n\r\n");

    // The worker serves one connection after another, so its lines from this client's first
    // on are this client's. The console shortens the two modules' names to fit 24 columns.
    const std::string connection = "k.h.transport ";
    const std::string stream = "...esponse_output_stream ";
    auto served = logs.namedLines();
    // The client's own port picks out its connection, so lines from before it, such as those of
    // the server's start, are passed over.
    auto first = std::find(served.begin(), served.end(),
                           connection + "TRACE Got request from client: 127.0.0.1:" +
                               std::to_string(client.localPort()));
    ASSERT_NE(first, served.end());
    std::vector<std::string> lines;
    // Other loggers may write in between. Their lines are skipped, while the order of the two
    // wanted loggers is kept.
    std::copy_if(first, served.end(), std::back_inserter(lines), [&](const std::string& line) {
        return line.starts_with(connection) || line.starts_with(stream);
    });
    // The byte counts are running totals: "HTTP/1.1 " is 9, "200" makes 12, and " OK" with its
    // CRLF makes 17.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  connection + "TRACE Got request from client: 127.0.0.1:" +
                      std::to_string(client.localPort()),
                  connection + "DEBUG GET /a b?x=1 -> 200 OK",
                  connection + "TRACE Flushing response headers because they weren't flushed by "
                               "the request handler.",
                  stream + "DEBUG Flushing HTTP status and headers to the output stream.",
                  stream + "TRACE Wrote HTTP version. Bytes written: 9.",
                  stream + "TRACE Wrote status code. Bytes written: 12.",
                  stream + "TRACE Wrote HTTP status line. Bytes written: 17.",
                  stream + "TRACE Writing header name: X-Test",
                  stream + "TRACE Wrote header X-Test: [\"a\", \"b\"]",
              }));
}

TEST(HandleClient, UntouchedResponseIsTheBareHeadThenClose) {
    TestServer server([](ServerHttpRequest&, ServerHttpResponse&) {});
    // The default status is 200 OK and no Content-Length is added, so the client can tell the end
    // of the response only by the close.
    EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(HandleClient, HeadersGoOutSortedWithJoinedValues) {
    TestServer server([](ServerHttpRequest&, ServerHttpResponse& response) {
        response.status = {404, "Not Found"};
        response.headers.add("Content-Type", "text/plain");
        response.headers.add("Access-Control-Allow-Origin", "*");
        response.headers.add("Vary", "Origin");
        response.headers.add("Vary", "Accept");
        // Sorting goes by byte value, where capitals come before small letters, so "a-lower" ends
        // up behind "Vary". The two Vary values keep the order in which they were added.
        response.headers.add("a-lower", "x");
    });
    EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Content-Type: text/plain\r\n"
              "Vary: Origin, Accept\r\n"
              "a-lower: x\r\n"
              "\r\n");
}

TEST(HandleClient, HandlerSeesTheParsedRequestAndReadsTheBody) {
    std::mutex mutex;
    std::vector<std::string> seen;
    TestServer server([&](ServerHttpRequest& request, ServerHttpResponse& response) {
        std::lock_guard lock(mutex);
        seen = {request.method, request.url, request.getParamAs("x", "-"),
                request.clientAddress.toString().substr(0, 10), request.readBodyAsString(false)};
        response.writeBodyString("done", "text/plain");
    });
    auto reply = Client::exchange(server.port(),
                                  "PUT /a%20b?x=%2F HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(reply.ends_with("\r\n\r\ndone")) << reply;
    // The reply is written while the handler still holds the lock, so it can arrive before the
    // handler is done. Taking the lock here waits for that and makes the stored values visible to
    // this thread.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "/a b?x=%2F", "/", "127.0.0.1:", "hello"}));
}

// A body the accept loop does not wait for is read by the handler on the worker, where a
// client that stops sending, or sends too slowly, loses the connection instead of holding the
// worker: a receive waits no longer than the receive time-out, and the body as a whole must
// keep the minimum rate after that allowance.
TEST(HandleClient, BodyReadOnTheWorkerIsBoundedInTime) {
    LogCapture logs;
    TestServer server(
        [](ServerHttpRequest& request, ServerHttpResponse& response) {
            response.writeBodyString(request.readBodyAsString(false), "text/plain");
        },
        [](auto& config) {
            // The declared 100 bytes are over this limit, so the request goes to the worker
            // without its body. With a limit of 100 or more, the accept loop would wait for the
            // body and the handler would not run.
            config.bufferedBodyLimit = 16;
            config.receiveTimeout = 300ms;
            // 100 bytes at this rate take 0.1 s, and with the 300 ms allowance the body has about
            // 0.4 s. Trickled at 50 ms a byte it would need 5 s, although no single receive comes
            // near its time-out.
            config.minimumBodyRate = 1000;
        });
    struct Case {
        std::string name;
        std::string head;
        std::string trickled; // a byte every 50 ms: each receive well within its time-out
    };
    for (const auto& row : std::vector<Case>{
             {"stops sending", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", ""},
             {"sends too slowly", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
              std::string(100, 'x')},
         }) {
        SCOPED_TRACE(row.name);
        logs.clear();
        Client client(server.port());
        client.send(row.head);
        if (!row.trickled.empty()) {
            // trickle reports whether it could send everything. False means that the server closed
            // the connection partway through the body.
            EXPECT_FALSE(client.trickle(row.trickled, 50ms)) << "the whole body was read";
        }
        EXPECT_EQ(client.receiveUntilClosed(), "");
        // The read fails inside the handler, before it has written anything. That is why the
        // client gets no byte and the failure is logged as an exception of the handler.
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{"ERROR Exception thrown while handling request."});
    }
}

// An answer its client stops taking is finished by the accept loop's thread, so the one
// worker serves others meanwhile; without a minimum rate, the answer ends once its client has
// taken nothing for the send time-out, with the line the writer's failure would have logged.
TEST(HandleClient, ClientThatStopsReadingIsDroppedWhenTheSendTimeRunsOut) {
    constexpr std::size_t BODY_BYTES = 6 << 20; // far more than the socket buffers hold
    LogCapture logs;
    TestServer server(
        [](ServerHttpRequest& request, ServerHttpResponse& response) {
            std::string body(request.url == "/big" ? BODY_BYTES : 2, 'x');
            response.writeBodyString(body, "text/plain");
        },
        [](auto& config) {
            config.sendTimeout = 200ms;
            config.minimumSendRate = 0;
        });
    logs.clear();
    Client stalled(server.port());
    stalled.send("GET /big HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").ends_with("xx"));
    const std::vector<std::string> sendFailed{"ERROR Exception thrown while handling request."};
    EXPECT_TRUE(
        korvo_http_transport::testing::eventually([&] { return logs.lines() == sendFailed; }));
    EXPECT_LT(stalled.receiveUntilClosed().size(), BODY_BYTES);
}

// An answer too large for the loop's budget waits on the worker instead, and still must keep
// the minimum rate after the send time-out's allowance: a client that reads, but too slowly,
// loses the connection. A client that reads at once gets all of the same response.
TEST(HandleClient, ResponseToAClientThatReadsTooSlowlyIsBoundedInTime) {
    constexpr std::size_t BODY_BYTES = 32 << 20; // above a quarter of the default budget
    LogCapture logs;
    TestServer server(
        [](ServerHttpRequest& request, ServerHttpResponse& response) {
            std::string body(request.url == "/big" ? BODY_BYTES : 2, 'x');
            response.writeBodyString(body, "text/plain");
        },
        [](auto& config) {
            config.sendTimeout = 300ms;
            config.minimumSendRate = 16 << 20;
        });
    logs.clear();
    {
        Client fast(server.port());
        fast.send("GET /big HTTP/1.1\r\n\r\n");
        auto reply = fast.receiveUntilClosed();
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::string(BODY_BYTES, 'x')))
            << reply.size() << " bytes received";
    }
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});

    Client slow(server.port());
    slow.send("GET /big HTTP/1.1\r\n\r\n");
    // 64 KiB every 20 ms, about 3 MiB/s: the whole body would take ten seconds.
    EXPECT_TRUE(slow.readSlowlyUntilClosed(64 << 10, 20ms, 8s))
        << "the slow client was still being served";
    EXPECT_TRUE(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").ends_with("xx"));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"ERROR Exception thrown while handling request."});
}

// An answer larger than the whole budget is not left to the loop's thread, which would have to
// end it to stay within the budget: its worker sends it until the rest fits, so a client that
// takes it at once gets all of it.
TEST(HandleClient, AnswerLargerThanTheBudgetStillReachesAFastClient) {
    constexpr std::size_t BODY_BYTES = 8 << 20;
    TestServer server(
        [](ServerHttpRequest&, ServerHttpResponse& response) {
            response.writeBodyString(std::string(BODY_BYTES, 'x'), "text/plain");
        },
        [](auto& config) { config.heldBytesBudget = 1 << 20; });
    auto reply = Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::string(BODY_BYTES, 'x')))
        << reply.size() << " bytes received";
}

// A send that fails only after its writer was told the bytes were written (the head and a small
// body leave in one send once the head is complete) is logged with the line the writer's
// failure would have had: the server's own for a head it wrote, the handler's otherwise.
TEST(HandleClient, SendsFailingAfterTheirWriteAreLoggedAsTheWriterWouldHave) {
    LogCapture logs;
    std::mutex mutex;
    std::condition_variable changed;
    bool clientGone = false;
    TestServer server([&](ServerHttpRequest& request, ServerHttpResponse& response) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return clientGone; });
        clientGone = false;
        if (request.url == "/body") {
            response.writeBodyString("small", "text/plain");
        }
    });
    struct Case {
        std::string target;
        std::string logged;
    };
    for (const auto& row : std::vector<Case>{
             {"/head", "ERROR Failed to write response headers: Socket error: "},
             {"/body", "ERROR Exception thrown while handling request."},
         }) {
        SCOPED_TRACE(row.target);
        logs.clear();
        {
            Client client(server.port());
            client.send("GET " + row.target + " HTTP/1.1\r\n\r\n");
            client.resetOnClose();
        }
        std::this_thread::sleep_for(50ms); // the reset has arrived
        {
            std::lock_guard lock(mutex);
            clientGone = true;
            changed.notify_all();
        }
        EXPECT_TRUE(korvo_http_transport::testing::eventually([&] {
            auto lines = logs.lines();
            return lines.size() == 1 && lines[0].starts_with(row.logged);
        })) << (logs.lines().empty() ? "nothing logged" : logs.lines()[0]);
    }
}

// Hands the streams of an upgraded connection to the test, as a WebSocket layer would.
struct Upgrade {
    // Guards the two streams, which the handler sets on the worker's thread and the test takes on
    // its own.
    std::mutex mutex;
    std::condition_variable handedOver;
    // Null until the handler has run. Holding either stream keeps the connection open after the
    // handler has returned.
    std::shared_ptr<streams::interfaces::InputStream> input;
    std::shared_ptr<streams::interfaces::OutputStream> output;
};

TEST(HandleClient, SwitchingProtocolsKeepsTheConnectionWithoutReceiveTimeOut) {
    // The handler captures this by reference, so it has to be declared before the server in order
    // to outlive it.
    Upgrade upgrade;
    TestServer server(
        [&](ServerHttpRequest& request, ServerHttpResponse& response) {
            // The status decides that the connection is kept. The empty write below sends the head
            // without a body, before the streams are handed over, so nothing written to them later
            // can get in front of it.
            response.status = {101, "Switching Protocols"};
            response.headers.add("Upgrade", "test");
            (void)response.outputStream->writeToStream({});
            std::lock_guard lock(upgrade.mutex);
            upgrade.input = request.inputStream;
            upgrade.output = response.outputStream;
            upgrade.handedOver.notify_all();
        },
        [](auto& config) { config.receiveTimeout = 200ms; });

    Client client(server.port());
    // The first bytes of the new protocol come right behind the head, in the same segment.
    client.send("GET / HTTP/1.1\r\nUpgrade: test\r\n\r\nearly");
    // Exactly the 34 bytes of the status line are taken here and the 17 of the rest further down,
    // so that the later check for "pong" starts right behind the head.
    EXPECT_EQ(client.receive(34), "HTTP/1.1 101 Switching Protocols\r\n");
    std::shared_ptr<streams::interfaces::InputStream> input;
    std::shared_ptr<streams::interfaces::OutputStream> output;
    {
        std::unique_lock lock(upgrade.mutex);
        // The predicate also covers a handover that took place before this wait began. It looks at
        // the output stream, which the handler sets after the input stream under the same lock.
        ASSERT_TRUE(
            upgrade.handedOver.wait_for(lock, 10s, [&] { return upgrade.output != nullptr; }));
        // Moved out and not copied: a pointer left behind in the shared structure would keep the
        // socket open, and the wait for the close at the end would not finish.
        input = std::exchange(upgrade.input, nullptr);
        output = std::exchange(upgrade.output, nullptr);
    }
    EXPECT_EQ(client.receive(17), "Upgrade: test\r\n\r\n");

    // Bytes behind the head wait in the shared buffer; silence longer than the receive
    // time-out is no failure after the upgrade.
    // The buffered stream fills the whole buffer, so each read asks for exactly what comes.
    std::uint8_t buffer[5];
    auto early = input->readFromStream(buffer);
    ASSERT_FALSE(early.hasError());
    EXPECT_EQ(std::string(buffer, buffer + early.count()), "early");
    // 600 ms is three times the configured receive time-out, so the read below would fail if the
    // time-out still applied.
    std::thread later([&] {
        std::this_thread::sleep_for(600ms);
        client.send("late");
    });
    auto late = input->readFromStream(std::span(buffer).first(4));
    // Joined before the next ASSERT, because that returns from the test on failure, and destroying
    // a thread that has not been joined ends the whole program.
    later.join();
    ASSERT_FALSE(late.hasError()) << late.error().message;
    EXPECT_EQ(std::string(buffer, buffer + late.count()), "late");

    std::string pong = "pong";
    auto written =
        output->writeToStream({reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()});
    ASSERT_FALSE(written.hasError());
    EXPECT_EQ(written.count(), 4u); // the head went out before
    EXPECT_EQ(client.receive(4), "pong");

    // The socket closes when the last holder lets go.
    input.reset();
    output.reset();
    EXPECT_EQ(client.receiveUntilClosed(), "");
}

TEST(HandleClient, OnlyTheExactSwitchingProtocolsStatusKeepsTheSocket) {
    TestServer server([](ServerHttpRequest&, ServerHttpResponse& response) {
        // The code is 101 here too and only the case of the reason phrase differs. The connection
        // is then treated as an ordinary one and closed after the head.
        response.status = {101, "switching protocols"};
    });
    EXPECT_EQ(Client::exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 101 switching protocols\r\n\r\n");
}

TEST(HandleClient, RealClientsGetAWellFormedAnswer) {
    TestServer server([](ServerHttpRequest& request, ServerHttpResponse& response) {
        // The body is read, so the server never closes on unread bytes (which resets).
        auto body = request.readBodyAsString(false);
        response.headers.add("X-Method", request.method);
        // The body is appended only if there is one, so the GET below expects no trailing blank:
        // "hello " is 6 bytes, "/curl path" 10 and "?q=1" 4, which makes the 20 in Content-Length.
        response.writeBodyString("hello " + request.url + (body.empty() ? "" : " " + body),
                                 "text/plain");
    });
    auto port = std::to_string(server.port());
    // Needs curl on the machine that runs the test. The single quotes keep the shell away from the
    // "?" in the URL, and the time limit turns a hanging server into a failure.
    EXPECT_EQ(korvo_http_transport::testing::runCommand(
                  "curl -sS -i --max-time 10 'http://127.0.0.1:" + port + "/curl%20path?q=1'"),
              "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Type: text/plain\r\n"
              "X-Method: GET\r\n\r\nhello /curl path?q=1");
    // The script stands in single quotes for the shell, so it may use only double quotes itself.
    // The newline at the end of the expected text comes from print and not from the server.
    EXPECT_EQ(korvo_http_transport::testing::runCommand(
                  "python3 -c 'import http.client\n"
                  "c = http.client.HTTPConnection(\"127.0.0.1\", " +
                  port +
                  ", timeout=10)\n"
                  "c.request(\"POST\", \"/py\", body=b\"ignored\")\n"
                  "r = c.getresponse()\n"
                  "print(r.status, r.reason, r.getheader(\"X-Method\"), r.read().decode())'"),
              "200 OK POST hello /py ignored\n");
}

} // namespace
