// The request scanner, which tells the accept loop's thread when a connection's request has
// arrived, checked against the readers that parse the request on the worker afterwards: a
// verdict that comes too early leaves a worker waiting for the client, one that never comes
// leaves the client waiting until its deadline.
//
// Input: one byte choosing `bufferedBodyLimit` (mostly small, so that the bound is reached),
// one byte choosing the largest piece in which the bytes reach the scanner, then the bytes a
// client sends, request line first.
//
// A reader "needs no more bytes" over a prefix when it ends the same whether the connection
// then closes or fails. Besides the sanitizers (and libFuzzer's time limit, against a scan
// that is not linear):
// - the verdict after a prefix is the same however the bytes were split into scan calls (one
//   call, a byte at a time, pieces of the sizes the input chooses, a scanner moved after its
//   first call as the waiting set keeps one); it only moves on, HEAD to BODY to COMPLETE;
// - it leaves HEAD exactly at the first prefix over which the request reader needs no more
//   bytes, and the head read there (a request, or the same error message and code) is the head
//   read from the whole input; a head that fails is COMPLETE at once;
// - a body is waited for at most `bufferedBodyLimit` bytes past the head, and only a chunked
//   one is given up, one byte past the bound;
// - within the bound, BODY means the body still needs a byte and COMPLETE means it needs none
//   and reads as from the whole input, also after an "Upgrade" head, whose new protocol begins
//   after the body. Not waited for, as intended: any body with a bound of 0, a declared length
//   above the bound. The end of
//   a chunked body is that of the chunked message, through its trailer's empty line, even where
//   the body reader stops before it (at the last chunk, or at a declared length beside the
//   coding); a body without a length or the coding, which a handler may read to the end of the
//   connection, is never waited for.

#include "korvo_http_transport/http1/request_scanner.hpp"

#include "fuzz/harness.hpp"
#include "fuzz/request_outcomes.hpp"
#include "korvo_http_primitives/request.hpp"
#include "streams/interfaces.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_transport::http1::request_scanner::Progress;
using korvo_http_transport::http1::request_scanner::RequestScanner;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Small bounds make the bound reachable within an input; the default (64 KiB) and no bound at
// all are among the larger ones.
std::uint64_t bodyLimitFrom(std::uint8_t choice) {
    if (choice < 0xF0) {
        return choice;
    }
    if (choice == 0xFF) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::uint64_t{256} << (choice - 0xF0);
}

/// The verdict after every prefix of `wire`, from one scanner fed a byte at a time: entry e is
/// the verdict once the first e bytes have arrived.
std::vector<Progress> verdictsByteByByte(std::string_view wire, std::uint64_t limit) {
    RequestScanner scanner(limit);
    std::vector<Progress> verdicts;
    verdicts.reserve(wire.size() + 1);
    for (std::size_t length = 0; length <= wire.size(); ++length) {
        verdicts.push_back(scanner.scan(bytesOf(wire.substr(0, length))));
    }
    return verdicts;
}

Progress verdictAllAtOnce(std::string_view wire, std::uint64_t limit) {
    RequestScanner scanner(limit);
    return scanner.scan(bytesOf(wire));
}

// Pieces of 1 to `largestPiece` bytes, each as long as its first byte says; the scanner is
// moved into the heap after the first call, as the waiting set keeps one.
void checkPieces(std::string_view wire, std::uint64_t limit, std::size_t largestPiece,
                 const std::vector<Progress>& verdicts) {
    std::optional<RequestScanner> first(std::in_place, limit);
    std::unique_ptr<RequestScanner> kept;
    for (std::size_t end = 0; end < wire.size();) {
        end += std::min<std::size_t>(1 + static_cast<std::uint8_t>(wire[end]) % largestPiece,
                                     wire.size() - end);
        auto prefix = bytesOf(wire.substr(0, end));
        Progress progress = kept ? kept->scan(prefix) : first->scan(prefix);
        if (!kept) {
            kept = std::make_unique<RequestScanner>(std::move(*first));
            first.reset();
        }
        fuzz::expect(progress == verdicts[end],
                     "the verdict does not depend on how the bytes were split into scans");
    }
}

// How the request reader ends over some bytes, the head only: what the request's stream holds
// after the head is left out, since a prefix holds less of it than the whole input.
fuzz::HeadOutcome headOf(std::string_view wire, fuzz::Ending ending,
                         std::optional<ServerHttpRequest>* request = nullptr) {
    return fuzz::readHeadOf(fuzz::connectionOver(wire, wire.size(), ending), request);
}

/// Whether `wire` decides the head: the reader ends the same whether the connection then closes
/// or fails.
bool decidesHead(std::string_view wire) {
    return headOf(wire, fuzz::Ending::CLOSED) == headOf(wire, fuzz::Ending::FAILED);
}

fuzz::BodyRead bodyOf(std::string_view wire, bool allowInfiniteRead, fuzz::Ending ending) {
    std::optional<ServerHttpRequest> request;
    headOf(wire, ending, &request);
    fuzz::expect(request.has_value(), "a head that reads as a request reads again");
    return fuzz::readBodyOf(*request, allowInfiniteRead);
}

/// The chunked message as HTTP frames it, whatever length the head also declares: the body
/// reader over the head's coding alone, reading to the end of the coding, then the trailer's
/// lines through its empty line.
struct Message {
    fuzz::BodyRead body;
    // Empty once the trailer's empty line has been read; else the failure of the line reader.
    std::string trailerError;
    std::int32_t trailerCode = 0;

    friend bool operator==(const Message&, const Message&) = default;
};

Message messageOf(const ServerHttpRequest& request, std::string_view afterHead,
                  fuzz::Ending ending) {
    auto connection = fuzz::connectionOver(afterHead, afterHead.size(), ending);
    std::unordered_map<std::string, std::vector<std::string>> coding;
    if (const auto* codings = request.findHeader("Transfer-Encoding")) {
        coding.emplace("Transfer-Encoding", *codings);
    }
    ServerHttpRequest codingOnly{.headers = std::move(coding),
                                 .inputStream =
                                     streams::interfaces::inputStreamObjectFor(connection)};
    Message message{.body = fuzz::readBodyOf(codingOnly, true)};
    if (message.body.failed) {
        return message;
    }
    // The trailer's lines, through its empty line. A line has no bound of its own here: the
    // scanner bounds the whole body instead, and the body reader never reads the trailer.
    std::string line;
    std::uint8_t byte = 0;
    while (true) {
        auto read = connection->readFromStream(std::span(&byte, 1));
        if (read.hasError()) {
            message.trailerError = read.error().message;
            message.trailerCode = read.error().code;
            return message;
        }
        if (read.count() == 0) {
            message.trailerError = "the connection ended within the trailer";
            return message;
        }
        line += static_cast<char>(byte);
        if (line.size() > 2 && line.ends_with("\r\n")) {
            line.clear();
        } else if (line == "\r\n") {
            return message;
        }
    }
}

// The body reader decodes the chunked coding for these headers: over the raw bytes it would
// give them back unchanged, while a decoding that ends takes at least its last size line away.
bool readsChunked(const ServerHttpRequest& request, std::string_view afterHead) {
    Message message = messageOf(request, afterHead, fuzz::Ending::CLOSED);
    return message.body.failed || message.body.body != afterHead;
}

// Whether the body reader ends the same over `wire` whether the connection then closes or
// fails: it needs no byte past `wire`.
bool decidesBody(std::string_view wire, bool allowInfiniteRead) {
    return bodyOf(wire, allowInfiniteRead, fuzz::Ending::CLOSED) ==
           bodyOf(wire, allowInfiniteRead, fuzz::Ending::FAILED);
}

// The same for the chunked message after the head.
bool decidesMessage(const ServerHttpRequest& request, std::string_view afterHead) {
    return messageOf(request, afterHead, fuzz::Ending::CLOSED) ==
           messageOf(request, afterHead, fuzz::Ending::FAILED);
}

void checkBody(std::string_view wire, const ServerHttpRequest& request, std::size_t headEnd,
               std::uint64_t limit, const std::vector<Progress>& verdicts,
               std::optional<std::size_t> complete) {
    // A bound of 0 waits for no body, and a declared length above the bound is not waited for
    // unless the coding frames the body instead. A switch of protocols changes nothing here: a
    // body it frames is waited for like any other.
    const bool chunked = readsChunked(request, wire.substr(headEnd));
    const std::int64_t declared = request.getHeaderAs("Content-Length", -1);
    if (limit == 0 || (!chunked && declared >= 0 && static_cast<std::uint64_t>(declared) > limit)) {
        fuzz::expect(verdicts[headEnd] == Progress::COMPLETE,
                     "no body is waited for with a bound of 0, or above it");
        return;
    }
    // The body reader decides the end of a body by its declared length. A chunked message is
    // waited for through its trailer's empty line, even where the body reader stops before it
    // (at the last chunk, or at a declared length), since the coding frames the message.
    auto decides = [&](std::size_t length) {
        if (chunked) {
            return decidesMessage(request, wire.substr(headEnd, length - headEnd));
        }
        return decidesBody(wire.substr(0, length), false);
    };

    // Decided-ness only grows with the prefix, so the last prefix at BODY stands for all.
    std::size_t lastWaiting = complete ? *complete - 1 : verdicts.size() - 1;
    if (verdicts[lastWaiting] == Progress::BODY) {
        fuzz::expect(!decides(lastWaiting),
                     "at BODY, the body or the chunked message has not all arrived");
    }
    if (!complete) {
        return;
    }
    if (*complete - headEnd > limit) {
        // A chunked body that runs past the bound is the worker's to read.
        fuzz::expect(chunked && *complete - headEnd == limit + 1,
                     "only a chunked body is given up, one byte past the bound");
        return;
    }
    fuzz::expect(decides(*complete), "COMPLETE: the body or the chunked message has arrived");
    // Where the handler reads to the end of the connection, no wait can decide the body: one
    // without a length or the coding.
    std::string_view prefix = wire.substr(0, *complete);
    for (bool allowInfiniteRead : {false, true}) {
        if (allowInfiniteRead && !chunked && declared < 0) {
            continue;
        }
        fuzz::expect(decidesBody(prefix, allowInfiniteRead) &&
                         bodyOf(prefix, allowInfiniteRead, fuzz::Ending::FAILED) ==
                             bodyOf(wire, allowInfiniteRead, fuzz::Ending::CLOSED),
                     "COMPLETE: the body reads from what has arrived as from the whole input");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint64_t limit = bodyLimitFrom(data[0]);
    const std::size_t largestPiece = std::size_t{data[1]} + 1;
    std::string_view wire = fuzz::inputText(data + 2, size - 2);

    const std::vector<Progress> verdicts = verdictsByteByByte(wire, limit);
    fuzz::expect(std::is_sorted(verdicts.begin(), verdicts.end()),
                 "the verdict moves on from HEAD to BODY to COMPLETE and never back");
    fuzz::expect(verdictAllAtOnce(wire, limit) == verdicts.back(),
                 "the verdict is the same for the bytes in one scan and a byte at a time");
    checkPieces(wire, limit, largestPiece, verdicts);

    auto firstPast = [&](Progress progress) -> std::optional<std::size_t> {
        auto at = std::find_if(verdicts.begin(), verdicts.end(),
                               [&](Progress verdict) { return verdict > progress; });
        if (at == verdicts.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(at - verdicts.begin());
    };
    const std::optional<std::size_t> headDecided = firstPast(Progress::HEAD);
    const std::optional<std::size_t> complete = firstPast(Progress::BODY);
    for (std::optional<std::size_t> at : {headDecided, complete}) {
        if (at && *at > 0) {
            fuzz::expect(verdictAllAtOnce(wire.substr(0, *at - 1), limit) == verdicts[*at - 1] &&
                             verdictAllAtOnce(wire.substr(0, *at), limit) == verdicts[*at],
                         "the verdict is the same for a prefix in one scan");
        }
    }

    std::optional<ServerHttpRequest> request;
    const fuzz::HeadOutcome whole = headOf(wire, fuzz::Ending::CLOSED, &request);
    if (!headDecided) {
        fuzz::expect(!decidesHead(wire), "the scanner is not at HEAD once the head is decided");
        return 0;
    }
    std::string_view decided = wire.substr(0, *headDecided);
    fuzz::expect(headOf(decided, fuzz::Ending::CLOSED) == whole &&
                     headOf(decided, fuzz::Ending::FAILED) == whole,
                 "past HEAD, the head reads from what has arrived as from the whole input");
    fuzz::expect(*headDecided > 0 && !decidesHead(wire.substr(0, *headDecided - 1)),
                 "the scanner leaves HEAD as soon as the head is decided");
    if (whole.kind != "request") {
        // A head that fails, or whose target does not decode, ends the connection on the worker
        // at once; nothing after it is waited for.
        fuzz::expect(whole.kind == "undecodable" || verdicts[*headDecided] == Progress::COMPLETE,
                     "a head that fails is COMPLETE");
        return 0;
    }
    const std::size_t headEnd = wire.size() - fuzz::drain(request->inputStream).size();
    fuzz::expect(headEnd == *headDecided, "a request's head is decided at its empty line");
    for (std::size_t length = headEnd; length < verdicts.size(); ++length) {
        if (verdicts[length] != Progress::BODY) {
            break;
        }
        fuzz::expect(length - headEnd <= limit, "a body is waited for only up to the bound");
    }
    checkBody(wire, *request, headEnd, limit, verdicts, complete);
    return 0;
}
