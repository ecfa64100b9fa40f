// The body reader, behind the request-head reader as the server runs them: whatever the head
// declares (a Content-Length, the chunked coding, neither), the body is read from the rest of
// the connection.
//
// Input: the bytes a client sends, request line first; the body follows the empty line.
//
// Besides the sanitizers: the body and what stays unread behind it do not depend on how the
// connection delivers the bytes; on a connection that fails after the input instead of
// closing, the body reads the same or fails with the connection's error, unchanged; without a
// usable Content-Length nothing is read, unless reading to the end is allowed; without a
// Transfer-Encoding the body is exactly the declared number of bytes after the head, or everything
// there is with the short-body error, and nothing behind it is taken; a decoded body is never
// longer than declared; the body as text is the body as read.

#include "fuzz/harness.hpp"
#include "fuzz/request_outcomes.hpp"
#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_transport/http1/transport.hpp"
#include "platform/exception.hpp"
#include "platform/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using korvo_http_primitives::address::ClientAddress;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_transport::http1::transport::readHttpRequest;

std::optional<ServerHttpRequest> requestOf(std::string_view wire, std::size_t pieceSize,
                                           fuzz::Ending ending = fuzz::Ending::CLOSED) {
    try {
        auto result = readHttpRequest(fuzz::connectionOver(wire, pieceSize, ending),
                                      ClientAddress::unknown());
        if (result.hasError()) {
            return std::nullopt;
        }
        return std::move(result).request();
    } catch (const platform::UriDecodingException&) {
        return std::nullopt;
    }
}

/// How the body reader ended, and what the request's stream still yields behind the body.
struct BodyAndRest {
    fuzz::BodyRead read;
    std::string unread;

    friend bool operator==(const BodyAndRest&, const BodyAndRest&) = default;
};

BodyAndRest readBody(ServerHttpRequest& request, bool allowInfiniteRead) {
    BodyAndRest result{.read = fuzz::readBodyOf(request, allowInfiniteRead)};
    result.unread = fuzz::drain(request.inputStream);
    return result;
}

void checkBody(const ServerHttpRequest& request, const BodyAndRest& result,
               std::string_view afterHead, bool allowInfiniteRead) {
    const fuzz::BodyRead& read = result.read;
    const std::string& unread = result.unread;
    std::int64_t declared = request.getHeaderAs("Content-Length", -1);
    bool coded = request.findHeader("Transfer-Encoding") != nullptr;
    if (!read.failed) {
        fuzz::expect(read.count == read.body.size(), "the count is the number of bytes copied");
    }
    if (declared < 0 && !allowInfiniteRead) {
        fuzz::expect(!read.failed && read.count == 0 && unread == afterHead,
                     "without a usable Content-Length nothing is read");
        return;
    }
    if (coded) {
        if (declared >= 0) {
            fuzz::expect(read.body.size() <= static_cast<std::uint64_t>(declared),
                         "a decoded body is never longer than declared");
        }
        return;
    }
    if (declared < 0) {
        fuzz::expect(!read.failed && read.body == afterHead && unread.empty(),
                     "reading to the end takes everything after the head");
        return;
    }
    auto length = static_cast<std::uint64_t>(declared);
    if (afterHead.size() >= length) {
        fuzz::expect(!read.failed && read.body == afterHead.substr(0, length) &&
                         unread == afterHead.substr(length),
                     "the declared number of bytes is the body, and nothing behind it is taken");
    } else {
        fuzz::expect(read.failed &&
                         read.errorMessage ==
                             "Failed to read body according to provided Content-Length." &&
                         read.body == afterHead,
                     "a short body fails and keeps what arrived");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wire = fuzz::inputText(data, size);
    std::optional<ServerHttpRequest> untouched = requestOf(wire, wire.size());
    if (!untouched) {
        return 0;
    }
    const std::string afterHead = fuzz::drain(untouched->inputStream);

    for (bool allowInfiniteRead : {false, true}) {
        std::optional<ServerHttpRequest> whole = requestOf(wire, wire.size());
        std::optional<ServerHttpRequest> byteByByte = requestOf(wire, 1);
        fuzz::expect(whole && byteByByte, "a head that reads once reads again");
        BodyAndRest wholeRead = readBody(*whole, allowInfiniteRead);
        BodyAndRest byteByByteRead = readBody(*byteByByte, allowInfiniteRead);
        fuzz::expect(wholeRead == byteByByteRead,
                     "the body does not depend on how the bytes arrive");
        checkBody(*whole, wholeRead, afterHead, allowInfiniteRead);

        std::optional<ServerHttpRequest> failing =
            requestOf(wire, wire.size(), fuzz::Ending::FAILED);
        fuzz::expect(failing.has_value(),
                     "a head that reads reads on a connection that fails later");
        BodyAndRest failedRead = readBody(*failing, allowInfiniteRead);
        fuzz::expect(failedRead == wholeRead ||
                         (failedRead.read.failed &&
                          failedRead.read.errorMessage == fuzz::CONNECTION_FAILURE.message),
                     "a failed connection reads the same body or fails with its own error");

        std::optional<ServerHttpRequest> asText = requestOf(wire, wire.size());
        try {
            std::string text = asText->readBodyAsString(allowInfiniteRead);
            fuzz::expect(!wholeRead.read.failed && text == wholeRead.read.body,
                         "the body as text is the body as read");
        } catch (const platform::Exception& e) {
            fuzz::expect(wholeRead.read.failed && e.message() == wholeRead.read.errorMessage,
                         "the body as text fails as the read does");
        }
    }
    return 0;
}
