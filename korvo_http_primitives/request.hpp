#pragma once

// One parsed request as a handler receives it, with its query parameters and the operations
// that read its header values and its body.
//
// The server's request parser builds it in one piece; the parsed parts cannot change after:
//
//     ServerHttpRequest request{.clientAddress = peer, .method = "POST", .url = "/",
//                               .headers = {{"Content-Length", {"2"}}},
//                               .queryParams = parseQueryParameters(rawTarget),
//                               .inputStream = body};
//     request.readBodyAsString(false);   // "{}"

#include "korvo_http_primitives/address.hpp"
#include "streams/interfaces.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo_http_primitives::request {

/// The protocol version of a request; the parser accepts only "HTTP/1.1".
enum class HttpVersion : std::uint8_t {
    HTTP_1_1 = 2,
};

/// Request methods. Handlers compare `ServerHttpRequest::method` with plain texts; this names
/// them for code that wants an enumeration.
enum class HttpMethod : std::uint8_t {
    GET,
    HEAD,
    POST,
    PUT,
    DELETE,
    CONNECT,
    OPTIONS,
    TRACE,
    PATCH,
};

/// The method's text as it stands on the request line ("GET").
std::string_view httpMethodText(HttpMethod method);

/// One query key with its values in order of appearance, both percent-decoded.
struct QueryParameter {
    std::string key;
    std::vector<std::string> values;

    friend bool operator==(const QueryParameter&, const QueryParameter&) = default;
};

/// The query parameters of a raw request target: everything after its first "?", split at "&"
/// and each piece at its first "="; "+" becomes a blank, then the key and the value are
/// percent-decoded (so "%2B" stays a plus sign). One `QueryParameter` per distinct decoded key,
/// in order of first appearance; a piece without "=" has the empty value.
///
/// Throws `platform::UriDecodingException` for a malformed percent-escape, and returns nothing.
std::vector<QueryParameter> parseQueryParameters(std::string_view url);

/// The first position at or after `offset` where `s` holds `c`, or -1 (also for an `offset` at
/// or past the end).
std::int64_t indexOf(std::string_view s, char c, std::uint64_t offset);

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// One parsed request. The server creates it for one connection and hands it to the handler by
/// reference; a handler must not keep it beyond `handle`, except that after an upgrade to
/// WebSockets the `inputStream` lives on with the connection. Used by one thread at a time.
struct ServerHttpRequest {
    /// The most bytes that `readBody` asks its source for at once; also the size of its buffer.
    static constexpr std::size_t BODY_BUFFER_SIZE = 8192;

    HttpVersion httpVersion = HttpVersion::HTTP_1_1;
    address::ClientAddress clientAddress = address::ClientAddress::unknown();
    /// Exactly as received, case kept.
    const std::string method = "GET";
    /// The request target, percent-decoded except for reserved characters, query included.
    const std::string url{};
    /// Every header name exactly as received, mapped to its values in order of arrival; each
    /// list holds at least one value.
    const std::unordered_map<std::string, std::vector<std::string>> headers{};
    const std::vector<QueryParameter> queryParams{};
    /// The connection's bytes after the header block: the body and anything behind it.
    std::shared_ptr<streams::interfaces::InputStream> inputStream{};
    /// Objects that handlers attach to the request; the server leaves it empty.
    std::unordered_map<std::string, std::shared_ptr<void>> contextData{};

    /// The first value of the first query parameter named exactly `paramName`, or
    /// `defaultValue` when there is none.
    std::string getParamAs(std::string_view paramName, std::string defaultValue) const;

    /// The first value of the header `headerName` as a 64-bit signed integer: an optional "+" or
    /// "-" and at least one ASCII digit, nothing else, within range. An absent header or a value
    /// of any other form gives `defaultValue`.
    ///
    /// Header names are case-insensitive in HTTP, so a name that differs only in ASCII case
    /// matches too; when the request holds several spellings, the exact one wins.
    std::int64_t getHeaderAs(std::string_view headerName, std::int64_t defaultValue) const;

    /// Copies the body from `inputStream` to `outputStream` and returns the number of bytes
    /// copied.
    ///
    /// How much is body: with a "Content-Length" of n >= 0, exactly n bytes, never more, so
    /// whatever follows stays in `inputStream`; without a usable one, nothing at all, unless
    /// `allowInfiniteRead`, which reads to the end of the stream. A "Transfer-Encoding" whose
    /// first value is "chunked" in any case (and nothing more) is decoded first. Reads ask for at
    /// most `BODY_BUFFER_SIZE` bytes.
    ///
    /// Errors, never exceptions: the source's or the destination's own error, unchanged; with
    /// code 1, "Failed to read body according to provided Content-Length." when the stream ends
    /// early, "Failed to write all bytes that were read to the output stream." when the
    /// destination takes fewer bytes than offered, and "Body is longer than 4294967295 bytes."
    /// when the count would not fit. Bytes copied before a failure stay in the destination.
    template <typename S>
    requires requires(S& stream, std::span<const std::uint8_t> bytes) {
        { stream.writeToStream(bytes) } -> std::same_as<streams::utils::CountResult>;
    }
    streams::utils::CountResult readBody(S& outputStream, bool allowInfiniteRead) {
        using streams::primitives::StreamError;
        std::int64_t contentLength = getHeaderAs("Content-Length", -1);
        if (contentLength < 0 && !allowInfiniteRead) {
            return std::uint32_t{0};
        }
        // Any negative length reads to the end of the stream, like an absent one.
        const auto bodyLength = static_cast<std::uint64_t>(contentLength);
        const bool toEndOfStream = contentLength < 0;
        std::shared_ptr<streams::interfaces::InputStream> source = bodySource();
        std::array<std::uint8_t, BODY_BUFFER_SIZE> buffer;
        std::uint64_t bytesRead = 0;
        while (toEndOfStream || bytesRead < bodyLength) {
            // Never ask for more than the declared body, so what follows it stays unread.
            std::size_t wanted = toEndOfStream ? buffer.size()
                                               : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     buffer.size(), bodyLength - bytesRead));
            streams::utils::CountResult read =
                source->readFromStream(std::span(buffer).first(wanted));
            if (read.hasError()) {
                return read;
            }
            if (read.count() == 0) {
                break;
            }
            if (bytesRead + read.count() > std::numeric_limits<std::uint32_t>::max()) {
                return StreamError("Body is longer than 4294967295 bytes.", 1);
            }
            streams::utils::CountResult written = outputStream.writeToStream(
                std::span<const std::uint8_t>(buffer).first(read.count()));
            if (written.hasError()) {
                return written;
            }
            if (written.count() != read.count()) {
                return StreamError("Failed to write all bytes that were read to the output stream.",
                                   1);
            }
            bytesRead += written.count();
        }
        if (!toEndOfStream && bytesRead < bodyLength) {
            return StreamError("Failed to read body according to provided Content-Length.", 1);
        }
        return static_cast<std::uint32_t>(bytesRead);
    }

    /// The body as `readBody` finds it, in a new byte list. Throws `platform::Exception` with the
    /// error's message when it fails.
    std::vector<std::uint8_t> readBodyAsBytes(bool allowInfiniteRead);

    /// `readBodyAsBytes` as text, bytes unchanged, without any decoding or validation.
    std::string readBodyAsString(bool allowInfiniteRead);

    /// The values of the header `name`, matched as HTTP matches field names: the exact spelling
    /// if present, else a spelling that differs only in ASCII case (the byte-wise smallest of
    /// several, so the choice does not depend on the map's order); null when absent.
    const std::vector<std::string>* findHeader(std::string_view name) const;

private:
    /// `inputStream`, or a chunked decoder over it when "Transfer-Encoding" asks for one.
    std::shared_ptr<streams::interfaces::InputStream> bodySource() const;
};

} // namespace korvo_http_primitives::request
