// The request-head reader with the decoding of its target and query, fed the bytes of one
// connection.
//
// Input: the bytes a client sends, request line first.
//
// Besides the sanitizers, each input must give the same outcome whether the connection
// delivers it in one piece or one byte at a time; a connection that fails after the input
// instead of closing changes the outcome only where the head was cut short by the close, into
// the connection's own error; and a request that is read must keep the
// rules its readers rely on: bounded tokens, header names without a colon, values without
// surrounding blanks, at least one value per header name and per query key, distinct query
// keys, and a body stream that starts right after the empty line.

#include "fuzz/harness.hpp"
#include "fuzz/request_outcomes.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_transport/helpers.hpp"
#include "korvo_http_transport/http1/transport.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using korvo_http_primitives::request::QueryParameter;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_transport::helpers::MAX_LINE_LENGTH;
using korvo_http_transport::http1::transport::MAX_HEADER_LINES;

/// What became of one input, in a form that compares whole: the head, and what the request's
/// stream yields after it.
struct Outcome {
    fuzz::HeadOutcome head;
    std::string body;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

void checkRequestRules(const Outcome& outcome, std::string_view wire) {
    const fuzz::HeadOutcome& request = outcome.head;
    fuzz::expect(request.method.size() < MAX_LINE_LENGTH, "the method fits the line limit");
    fuzz::expect(request.headers.size() <= MAX_HEADER_LINES, "at most 100 header names");
    for (const auto& [name, values] : request.headers) {
        fuzz::expect(name.find(':') == std::string::npos, "a header name holds no colon");
        fuzz::expect(!values.empty(), "every header name has a value");
        for (const std::string& value : values) {
            fuzz::expect(value.empty() || (value.front() != ' ' && value.back() != ' '),
                         "a header value has no leading or trailing blank");
            fuzz::expect(value.find("\r\n") == std::string::npos, "a header value holds no CR LF");
        }
    }
    std::set<std::string> keys;
    for (const QueryParameter& parameter : request.queryParams) {
        fuzz::expect(!parameter.values.empty(), "every query key has a value");
        fuzz::expect(keys.insert(parameter.key).second, "query keys are distinct");
    }
    // The body stream yields what follows the head, and the head ends with its empty line.
    fuzz::expect(wire.ends_with(outcome.body), "the body is the end of the input");
    std::string_view head = wire.substr(0, wire.size() - outcome.body.size());
    fuzz::expect(head.ends_with("\r\n\r\n"), "the head ends with an empty line");
}

Outcome readHead(std::string_view wire, std::size_t pieceSize,
                 fuzz::Ending ending = fuzz::Ending::CLOSED) {
    std::optional<ServerHttpRequest> request;
    Outcome outcome{.head =
                        fuzz::readHeadOf(fuzz::connectionOver(wire, pieceSize, ending), &request)};
    if (request) {
        outcome.body = fuzz::drain(request->inputStream);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wire = fuzz::inputText(data, size);
    Outcome whole = readHead(wire, wire.size());
    Outcome byteByByte = readHead(wire, 1);
    fuzz::expect(whole == byteByByte, "the head reads the same in one piece and a byte at a time");
    Outcome failing = readHead(wire, wire.size(), fuzz::Ending::FAILED);
    fuzz::expect(failing == whole ||
                     (whole.head.kind == "error" && failing.head.kind == "error" &&
                      failing.head.errorMessage == fuzz::CONNECTION_FAILURE.message &&
                      failing.head.errorCode == fuzz::CONNECTION_FAILURE.code),
                 "a connection that fails instead of closing changes only a head cut short, "
                 "into the connection's own error");
    if (whole.head.kind == "request") {
        checkRequestRules(whole, wire);
    }
    return 0;
}
