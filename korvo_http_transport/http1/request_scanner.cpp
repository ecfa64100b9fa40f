#include "korvo_http_transport/http1/request_scanner.hpp"

#include "korvo_http_primitives/request.hpp"
#include "korvo_http_transport/helpers.hpp"
#include "korvo_http_transport/http1/transport.hpp"
#include "streams/types/chunked.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace korvo_http_transport::http1::request_scanner {

namespace {

constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

using detail::Terminator;
using korvo_http_primitives::request::equalsIgnoringAsciiCase;

enum class Search : std::uint8_t { FOUND, MORE, OVER_LIMIT };

struct Found {
    Search search;
    std::size_t end; // FOUND: the first byte after the terminator
};

// Where the token that begins at `start` ends, as the request reader reads it byte by byte:
// at the first terminator lying wholly within the token's first `limit` bytes. Bytes before
// `from` are known to hold no terminator.
Found findTerminator(std::string_view bytes, std::size_t start, std::size_t from, std::size_t limit,
                     Terminator terminator) {
    std::size_t available = bytes.size() - start;
    std::size_t stop = limit < available ? start + limit : bytes.size();
    if (terminator == Terminator::BLANK) {
        std::size_t blank = bytes.find(' ', from);
        if (blank != std::string_view::npos && blank < stop) {
            return {Search::FOUND, blank + 1};
        }
    } else {
        // The CR must belong to this token, so a line feed at its first byte ends nothing.
        for (std::size_t i = std::max(from, start + 1); i < stop;) {
            std::size_t lineFeed = bytes.find('\n', i);
            if (lineFeed == std::string_view::npos || lineFeed >= stop) {
                break;
            }
            if (bytes[lineFeed - 1] == '\r') {
                return {Search::FOUND, lineFeed + 1};
            }
            i = lineFeed + 1;
        }
    }
    return {limit <= available ? Search::OVER_LIMIT : Search::MORE, 0};
}

} // namespace

Progress RequestScanner::scan(std::span<const std::uint8_t> received) {
    std::string_view bytes(reinterpret_cast<const char*>(received.data()), received.size());
    while (true) {
        switch (scanStep(bytes)) {
        case Outcome::CONTINUE:
            continue;
        case Outcome::WAIT:
            return step < Step::CONTENT ? Progress::HEAD : Progress::BODY;
        case Outcome::COMPLETE:
            step = Step::DONE;
            return Progress::COMPLETE;
        }
    }
}

RequestScanner::Outcome RequestScanner::scanStep(std::string_view bytes) {
    using helpers::MAX_LINE_LENGTH;
    Outcome otherwise = Outcome::WAIT;
    switch (step) {
    case Step::METHOD:
    case Step::TARGET:
        if (!nextToken(bytes, MAX_LINE_LENGTH, Terminator::BLANK, otherwise)) {
            return otherwise;
        }
        step = step == Step::METHOD ? Step::TARGET : Step::VERSION;
        return Outcome::CONTINUE;
    case Step::VERSION: {
        auto version = nextToken(bytes, MAX_LINE_LENGTH, Terminator::CRLF, otherwise);
        if (!version) {
            return otherwise;
        }
        // Any other version fails the reader at this line.
        step = Step::HEADER_LINE;
        return *version == "HTTP/1.1" ? Outcome::CONTINUE : Outcome::COMPLETE;
    }
    case Step::HEADER_LINE: {
        auto line = nextToken(bytes, MAX_LINE_LENGTH, Terminator::CRLF, otherwise);
        if (!line) {
            return otherwise;
        }
        if (line->empty()) {
            headEnd = position;
            return endOfHead();
        }
        // The reader fails at the line after the last one it allows, and at a line without a
        // colon.
        if (++headerLines > transport::MAX_HEADER_LINES ||
            line->find(':') == std::string_view::npos) {
            return Outcome::COMPLETE;
        }
        noteHeader(*line);
        return Outcome::CONTINUE;
    }
    case Step::CONTENT:
        return bytes.size() - headEnd >= bodyLength ? Outcome::COMPLETE : Outcome::WAIT;
    case Step::CHUNK_SIZE:
    case Step::CHUNK_DATA:
    case Step::CHUNK_END:
    case Step::TRAILER:
        if (bytes.size() - headEnd > bufferedBodyLimit) {
            return Outcome::COMPLETE; // the rest is the worker's to read
        }
        return scanChunked(bytes);
    case Step::DONE:
        break;
    }
    return Outcome::COMPLETE;
}

// The chunked coding as the decoder reads it: a size line of hexadecimal digits with its CR
// LF within 32 bytes, that many data bytes, CR LF; the size 0 ends the data, and the trailer
// lines end with an empty line.
RequestScanner::Outcome RequestScanner::scanChunked(std::string_view bytes) {
    Outcome otherwise = Outcome::WAIT;
    switch (step) {
    case Step::CHUNK_SIZE: {
        auto line = nextToken(bytes, streams::types::chunked::MAX_CHUNK_SIZE_LINE, Terminator::CRLF,
                              otherwise);
        if (!line) {
            return otherwise;
        }
        auto size = streams::utils::readHexString(*line);
        if (size.notPresent()) {
            return Outcome::COMPLETE; // the decoder fails here
        }
        chunkLeft = size.value;
        step = chunkLeft == 0 ? Step::TRAILER : Step::CHUNK_DATA;
        return Outcome::CONTINUE;
    }
    case Step::CHUNK_DATA: {
        std::size_t arrived = std::min(chunkLeft, bytes.size() - position);
        position += arrived;
        chunkLeft -= arrived;
        if (chunkLeft > 0) {
            return Outcome::WAIT;
        }
        step = Step::CHUNK_END;
        return Outcome::CONTINUE;
    }
    case Step::CHUNK_END: {
        // The decoder takes both bytes in one read before it looks at them, so a wrong first
        // byte alone would leave its read waiting on the worker for the second.
        if (bytes.size() - position < 2) {
            return Outcome::WAIT;
        }
        if (bytes.substr(position, 2) != "\r\n") {
            return Outcome::COMPLETE; // the decoder fails here
        }
        position += 2;
        tokenStart = position;
        step = Step::CHUNK_SIZE;
        return Outcome::CONTINUE;
    }
    case Step::TRAILER: {
        auto line = nextToken(bytes, NO_LIMIT, Terminator::CRLF, otherwise);
        if (!line) {
            return otherwise;
        }
        return line->empty() ? Outcome::COMPLETE : Outcome::CONTINUE;
    }
    default:
        return Outcome::COMPLETE;
    }
}

std::optional<std::string_view> RequestScanner::nextToken(std::string_view bytes, std::size_t limit,
                                                          Terminator terminator,
                                                          Outcome& otherwise) {
    Found found = findTerminator(bytes, tokenStart, position, limit, terminator);
    if (found.search != Search::FOUND) {
        if (found.search == Search::MORE) {
            position = bytes.size();
        }
        otherwise = found.search == Search::MORE ? Outcome::WAIT : Outcome::COMPLETE;
        return std::nullopt;
    }
    std::size_t terminatorLength = terminator == Terminator::BLANK ? 1 : 2;
    std::string_view token = bytes.substr(tokenStart, found.end - terminatorLength - tokenStart);
    position = found.end;
    tokenStart = found.end;
    return token;
}

void RequestScanner::noteHeader(std::string_view line) {
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (equalsIgnoringAsciiCase(name, "Content-Length") ||
        equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
        // Kept as the request reader stores them, for the body reader's own lookups.
        framingHeaders[std::string(name)].push_back(helpers::stripSpaces(line.substr(colon + 1)));
    }
}

RequestScanner::Outcome RequestScanner::endOfHead() {
    if (bufferedBodyLimit == 0) {
        return Outcome::COMPLETE;
    }
    // The body reader decides where the body ends, by its own lookups of these headers (the
    // exact spelling first, then any case); asking it the same questions waits for exactly
    // what it will read, whatever lengths and codings a client sends side by side.
    korvo_http_primitives::request::ServerHttpRequest framing{.headers = std::move(framingHeaders)};
    const std::vector<std::string>* codings = framing.findHeader("Transfer-Encoding");
    if (codings != nullptr && !codings->empty() &&
        equalsIgnoringAsciiCase(codings->front(), "chunked")) {
        step = Step::CHUNK_SIZE;
        return Outcome::CONTINUE;
    }
    std::int64_t length = framing.getHeaderAs("Content-Length", -1);
    if (length < 0 || static_cast<std::uint64_t>(length) > bufferedBodyLimit) {
        return Outcome::COMPLETE; // no body, or one that the handler reads if it wants it
    }
    bodyLength = static_cast<std::uint64_t>(length);
    step = Step::CONTENT;
    return Outcome::CONTINUE;
}

} // namespace korvo_http_transport::http1::request_scanner
