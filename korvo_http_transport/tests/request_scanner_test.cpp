#include "korvo_http_transport/http1/request_scanner.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace korvo_http_transport::http1::request_scanner {
// Names in failure messages instead of bytes.
void PrintTo(Progress progress, std::ostream* out) {
    // Indexed by the enumerator's number, so the names must stand in the order in which `Progress`
    // declares its values, and a new value needs a name here or the lookup runs past the end.
    // GoogleTest finds this function through the namespace of its argument.
    constexpr const char* NAMES[] = {"HEAD", "BODY", "COMPLETE"};
    *out << NAMES[static_cast<int>(progress)];
}
} // namespace korvo_http_transport::http1::request_scanner

namespace {

using korvo_http_transport::http1::request_scanner::Progress;
using korvo_http_transport::http1::request_scanner::RequestScanner;

Progress scanWhole(const std::string& bytes, std::uint64_t limit) {
    RequestScanner scanner(limit);
    return scanner.scan(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes arriving `pieceSize` at a time, scanned after each piece as the waiting thread
// does; the progress after the last piece.
Progress scanInPieces(const std::string& bytes, std::uint64_t limit, std::size_t pieceSize) {
    // One scanner serves all the pieces, and each scan is given everything received so far, not
    // just the new piece. Appending may move the vector's storage, so the scanner sees the same
    // bytes at another address from one call to the next. With empty `bytes` the loop makes no
    // scan and the initial HEAD is returned.
    RequestScanner scanner(limit);
    std::vector<std::uint8_t> received;
    Progress progress = Progress::HEAD;
    for (std::size_t start = 0; start < bytes.size(); start += pieceSize) {
        auto piece = std::string_view(bytes).substr(start, pieceSize);
        received.insert(received.end(), piece.begin(), piece.end());
        progress = scanner.scan(received);
    }
    return progress;
}

// Rows that leave out the last value get a body bound of 64 bytes; those that test another bound
// name it.
struct ScanCase {
    std::string name;
    std::string bytes;
    Progress expected;
    std::uint64_t bufferedBodyLimit = 64;
};

// Each line passed in must bring its own CR LF, because the one added here is the empty line that
// ends the head. Body bytes are appended to the result by the rows.
std::string head(const std::string& headerLines) {
    return "POST /p HTTP/1.1\r\n" + headerLines + "\r\n";
}

// Gives every line its own name, as in "H0: v\r\nH1: v\r\n" for a count of 2, and adds no empty
// line, so a head built from it stays open.
std::string headerLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "H" + std::to_string(i) + ": v\r\n";
    }
    return lines;
}

// Every row either waits (HEAD, BODY) or is complete exactly at its last byte: one byte less
// must still wait, so that the worker's reader never needs a byte that has not arrived, and
// the waiting thread never waits for one the reader does not need.
TEST(RequestScanner, HandsOverExactlyWhenTheReaderNeedsNoMoreBytes) {
    const std::string chunked = head("Transfer-Encoding: chunked\r\n");
    for (const auto& row : std::vector<ScanCase>{
             {"nothing yet", "", Progress::HEAD},
             {"bare head", "GET / HTTP/1.1\r\n\r\n", Progress::COMPLETE},
             {"head without its empty line", "GET / HTTP/1.1\r\nHost: x\r\n", Progress::HEAD},
             {"lone line feeds end no line", "GET / HTTP/1.1\n\n", Progress::HEAD},
             {"declared body on its way", head("Content-Length: 5\r\n") + "hel", Progress::BODY},
             {"declared body arrived", head("Content-Length: 5\r\n") + "hello", Progress::COMPLETE},
             {"same length in two spellings",
              head("content-length: 5\r\nCONTENT-LENGTH:  5\r\n") + "hello", Progress::COMPLETE},
             {"empty body", head("Content-Length: 0\r\n"), Progress::COMPLETE},
             {"body of the bound waits", head("Content-Length: 64\r\n"), Progress::BODY},
             {"body above the bound", head("Content-Length: 65\r\n"), Progress::COMPLETE},
             {"no body is waited for with a bound of 0", head("Content-Length: 5\r\n"),
              Progress::COMPLETE, 0},
             {"Expect: 100-continue waits like any body",
              head("Expect: 100-continue\r\nContent-Length: 5\r\n") + "hell", Progress::BODY},
             // The length the body reader takes, whatever else the head declares.
             {"differing lengths: the exact spelling's",
              head("content-length: 6\r\nContent-Length: 5\r\nContent-Length: 7\r\n") + "hello",
              Progress::COMPLETE},
             {"differing lengths in other spellings: the smallest spelling's",
              head("content-length: 6\r\nCONTENT-LENGTH: 5\r\n") + "hello", Progress::COMPLETE},
             {"signed length", head("Content-Length: +5\r\n") + "hello", Progress::COMPLETE},
             {"negative length", head("Content-Length: -1\r\n"), Progress::COMPLETE},
             {"malformed length", head("Content-Length: 5x\r\n"), Progress::COMPLETE},
             {"empty length", head("Content-Length:\r\n"), Progress::COMPLETE},
             {"length beyond 64 bits", head("Content-Length: 99999999999999999999999\r\n"),
              Progress::COMPLETE},
             {"name with a blank is another name", head("Content-Length : 5\r\n"),
              Progress::COMPLETE},
             {"length beside chunked: the coding's end",
              head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
              Progress::COMPLETE},
             {"coding in other case", head("transfer-encoding: CHUNKED\r\n") + "5\r\nhel",
              Progress::BODY},
             {"another coding: raw, by its length",
              head("Transfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n") + "hi",
              Progress::COMPLETE},
             {"another coding without a length", head("Transfer-Encoding: gzip\r\n"),
              Progress::COMPLETE},
             // A body beside "Upgrade" is waited for like any other; the new protocol's bytes
             // come after it.
             {"upgrade with a length on its way",
              head("Upgrade: websocket\r\nContent-Length: 5\r\n") + "hell", Progress::BODY},
             {"upgrade with a length arrived",
              head("Upgrade: websocket\r\nContent-Length: 5\r\n") + "hello", Progress::COMPLETE},
             {"upgrade with a chunked body on its way",
              head("Upgrade: websocket\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n",
              Progress::BODY},
             {"upgrade without a body", head("Upgrade: websocket\r\n"), Progress::COMPLETE},
             {"upgrade with an empty body", head("Upgrade: websocket\r\nContent-Length: 0\r\n"),
              Progress::COMPLETE},
             // The chunked coding.
             {"chunk on its way", chunked + "5\r\nhel", Progress::BODY},
             {"last chunk without the empty line", chunked + "5\r\nhello\r\n0\r\n", Progress::BODY},
             {"last chunk and empty line", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
              Progress::COMPLETE},
             {"trailer", chunked + "0\r\nX-Trailer: 1\r\n\r\n", Progress::COMPLETE},
             {"size that is not hexadecimal", chunked + "zz\r\n", Progress::COMPLETE},
             {"size line over 32 bytes", chunked + std::string(32, '0'), Progress::COMPLETE},
             {"size line of 32 bytes", chunked + std::string(29, '0') + "5\r\n", Progress::BODY},
             {"data not followed by CR LF", chunked + "5\r\nhelloXY", Progress::COMPLETE},
             // The decoder reads both bytes after the data at once: handed over at the first,
             // a worker's read would wait for the second.
             {"one wrong byte after the data", chunked + "5\r\nhelloX", Progress::BODY},
             {"chunked body past the bound", chunked + "5\r\nhello\r", Progress::COMPLETE, 8},
             {"chunked body at the bound", chunked + "5\r\nhello", Progress::BODY, 8},
             // Heads that the reader refuses as soon as it has read them this far.
             {"method over the limit", std::string(1024, 'M'), Progress::COMPLETE},
             {"method at the limit", std::string(1023, 'M') + " /", Progress::HEAD},
             {"target over the limit", "GET " + std::string(1024, 't'), Progress::COMPLETE},
             {"version other than HTTP/1.1", "GET / HTTP/1.0\r\n", Progress::COMPLETE},
             {"header line over the limit", "GET / HTTP/1.1\r\nX: " + std::string(1020, 'v') + "\r",
              Progress::COMPLETE},
             {"header line at the limit", "GET / HTTP/1.1\r\nX: " + std::string(1019, 'v') + "\r\n",
              Progress::HEAD},
             {"header line without a colon", "GET / HTTP/1.1\r\nBad header\r\n",
              Progress::COMPLETE},
             {"a hundred header lines", "GET / HTTP/1.1\r\n" + headerLines(100), Progress::HEAD},
             {"a hundred and one header lines", "GET / HTTP/1.1\r\n" + headerLines(101),
              Progress::COMPLETE},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scanWhole(row.bytes, row.bufferedBodyLimit), row.expected);
        for (std::size_t pieceSize : {1, 3, 7}) {
            EXPECT_EQ(scanInPieces(row.bytes, row.bufferedBodyLimit, pieceSize), row.expected)
                << "in pieces of " << pieceSize;
        }
        if (row.expected == Progress::COMPLETE) {
            auto shorter = row.bytes.substr(0, row.bytes.size() - 1);
            EXPECT_NE(scanInPieces(shorter, row.bufferedBodyLimit, 1), Progress::COMPLETE)
                << "complete one byte early";
        }
    }
}

// The row check above leans on this: as COMPLETE never reverts, a scanner that finished too early
// would still say so after the last piece.
TEST(RequestScanner, StaysCompleteWhateverFollows) {
    RequestScanner scanner(64);
    std::string bytes = "GET / HTTP/1.1\r\nUpgrade: test\r\n\r\n";
    // Called anew for each scan, since appending to `bytes` may move its storage and leave an
    // earlier span dangling.
    auto asSpan = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(scanner.scan(asSpan(bytes)), Progress::COMPLETE);
    // A hexadecimal escape runs on for as long as hexadecimal digits follow; the "h" ends the
    // second one, whereas a text starting with a letter from a to f would be drawn into it.
    bytes += "\x81\x05hello then anything at all";
    EXPECT_EQ(scanner.scan(asSpan(bytes)), Progress::COMPLETE);
}

} // namespace
