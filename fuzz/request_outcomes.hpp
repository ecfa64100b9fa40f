#pragma once

// What the request readers make of a connection's bytes, in forms that compare whole, for the
// targets that check the readers against each other and against the scanner that stands in
// for them.

#include "fuzz/harness.hpp"
#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_transport/http1/transport.hpp"
#include "platform/uri.hpp"
#include "streams/types/array.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

/// How the request-head reader ends: with a request, with its error, or on a target that does
/// not decode.
struct HeadOutcome {
    // "error", "undecodable" or "request"
    std::string kind;
    std::string errorMessage;
    std::int32_t errorCode = 0;
    std::string method;
    std::string url;
    // In the order of their names.
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
    std::vector<korvo_http_primitives::request::QueryParameter> queryParams;

    friend bool operator==(const HeadOutcome&, const HeadOutcome&) = default;
};

/// Reads a request head from `connection`; the request read, if any, goes to `request`.
inline HeadOutcome
readHeadOf(std::shared_ptr<ConnectionStream> connection,
           std::optional<korvo_http_primitives::request::ServerHttpRequest>* request = nullptr) {
    HeadOutcome outcome;
    try {
        auto result = korvo_http_transport::http1::transport::readHttpRequest(
            std::move(connection), korvo_http_primitives::address::ClientAddress::unknown());
        if (result.hasError()) {
            outcome.kind = "error";
            outcome.errorMessage = result.error().message;
            outcome.errorCode = result.error().code;
            return outcome;
        }
        auto parsed = std::move(result).request();
        outcome.kind = "request";
        outcome.method = parsed.method;
        outcome.url = parsed.url;
        outcome.headers.assign(parsed.headers.begin(), parsed.headers.end());
        std::sort(outcome.headers.begin(), outcome.headers.end());
        outcome.queryParams = parsed.queryParams;
        if (request != nullptr) {
            request->emplace(std::move(parsed));
        }
    } catch (const platform::UriDecodingException& e) {
        outcome.kind = "undecodable";
        outcome.errorMessage = e.message();
    }
    return outcome;
}

/// What the body reader copies before it ends, and how it ends.
struct BodyRead {
    bool failed = false;
    std::string errorMessage;
    std::int32_t errorCode = 0;
    std::uint32_t count = 0; // of a read that succeeds
    std::string body;

    friend bool operator==(const BodyRead&, const BodyRead&) = default;
};

inline BodyRead readBodyOf(korvo_http_primitives::request::ServerHttpRequest& request,
                           bool allowInfiniteRead) {
    auto destination = streams::types::array::byteArrayOutputStream();
    auto result = request.readBody(destination, allowInfiniteRead);
    BodyRead read;
    if (result.hasError()) {
        read.failed = true;
        read.errorMessage = result.error().message;
        read.errorCode = result.error().code;
    } else {
        read.count = result.count();
    }
    auto bytes = destination.toArrayRaw();
    read.body.assign(bytes.begin(), bytes.end());
    return read;
}

} // namespace fuzz
