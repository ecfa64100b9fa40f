/*
 * Splits a raw request target into query parameters and reads the headers and body of one parsed
 * request. `getHeaderAs` and `bodySource` both look names up through `findHeader`, so spelling is
 * treated alike for lengths and transfer codings. The whole-body readers share `collectBody`,
 * which fills a memory stream through `readBody` and turns its returned error into an exception.
 * Reading uses up the shared `inputStream`, so a second body read goes on where the first one
 * stopped.
 */
#include "korvo_http_primitives/request.hpp"

#include "platform/exception.hpp"
#include "platform/uri.hpp"
#include "streams/types/array.hpp"
#include "streams/types/chunked.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace korvo_http_primitives::request {
namespace {

/// A query key or value: "+" is a blank, and only then are the escapes decoded, so that "%2B"
/// stays a plus sign.
std::string decodeQueryComponent(std::string_view component) {
    std::string spaced(component);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return platform::decodeUriComponent(spaced);
}

// Only the first "=" splits, so "a=b=c" gives the key "a" with the value "b=c", while "a" and "a="
// come out the same. An empty piece becomes an empty key with an empty value.
void addQueryPiece(std::vector<QueryParameter>& parameters, std::string_view piece) {
    std::string_view rawKey = piece;
    std::string_view rawValue;
    if (std::size_t equals = piece.find('='); equals != std::string_view::npos) {
        rawKey = piece.substr(0, equals);
        rawValue = piece.substr(equals + 1);
    }
    // Both parts are decoded before the list is touched, so a malformed escape throws without
    // leaving a half-added parameter. The search below compares decoded keys: "%61=1&a=2" ends as
    // one key "a" with the values "1" and "2".
    std::string key = decodeQueryComponent(rawKey);
    std::string value = decodeQueryComponent(rawValue);
    auto existing = std::find_if(parameters.begin(), parameters.end(),
                                 [&key](const QueryParameter& p) { return p.key == key; });
    if (existing != parameters.end()) {
        existing->values.push_back(std::move(value));
    } else {
        parameters.push_back(QueryParameter{std::move(key), {std::move(value)}});
    }
}

// Independent of the locale, unlike `std::tolower`; bytes outside "A" to "Z", those of UTF-8
// sequences included, pass unchanged.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

/// An optional single sign and at least one digit, nothing else, within the 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    std::string_view digits = text;
    // At most one sign is removed: "+-5" leaves "-5", whose "-" then fails the digit test.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // Also turns away "", "+" and "-". Past this point `text` holds at least one character, which
    // `text.front()` below relies on.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) {
        return std::nullopt;
    }
    // from_chars takes a "-" but not a "+", so the number starts at the digits unless negative.
    std::string_view number = text.front() == '-' ? text : digits;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The characters are checked already, so what can still fail is the range:
    // "9223372036854775808" is one too large and gives nothing, while "-9223372036854775808" just
    // fits.
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

/// The whole body in memory; a read failure becomes an exception with the error's message.
streams::types::array::ArrayOutputStream<std::uint8_t> collectBody(ServerHttpRequest& request,
                                                                   bool allowInfiniteRead) {
    auto collected = streams::types::array::byteArrayOutputStream();
    streams::utils::CountResult result = request.readBody(collected, allowInfiniteRead);
    // Bytes collected before the failure are dropped with the local stream when the exception
    // leaves.
    if (result.hasError()) {
        throw platform::Exception(result.error().message);
    }
    return collected;
}

} // namespace

std::string_view httpMethodText(HttpMethod method) {
    switch (method) {
    case HttpMethod::GET:
        return "GET";
    case HttpMethod::HEAD:
        return "HEAD";
    case HttpMethod::POST:
        return "POST";
    case HttpMethod::PUT:
        return "PUT";
    case HttpMethod::DELETE:
        return "DELETE";
    case HttpMethod::CONNECT:
        return "CONNECT";
    case HttpMethod::OPTIONS:
        return "OPTIONS";
    case HttpMethod::TRACE:
        return "TRACE";
    case HttpMethod::PATCH:
        return "PATCH";
    }
    // Reached only for a value cast from outside the enumerators, which gets an empty text.
    return {};
}

std::vector<QueryParameter> parseQueryParameters(std::string_view url) {
    std::vector<QueryParameter> parameters;
    std::size_t question = url.find('?');
    if (question == std::string_view::npos || question + 1 == url.size()) {
        return parameters;
    }
    // Nothing ends the query: a later "?" or "#" is an ordinary character of it.
    std::string_view query = url.substr(question + 1);
    std::size_t start = 0;
    // A trailing "&" adds nothing, because `start` then equals the size. A leading or doubled one
    // does count: "&a=1" yields the empty key first and "a" second.
    while (start < query.size()) {
        std::size_t ampersand = query.find('&', start);
        if (ampersand == std::string_view::npos) {
            ampersand = query.size();
        }
        addQueryPiece(parameters, query.substr(start, ampersand - start));
        start = ampersand + 1;
    }
    return parameters;
}

std::int64_t indexOf(std::string_view s, char c, std::uint64_t offset) {
    // Checked before the cast, so an offset too large for `std::size_t` is never narrowed into a
    // valid-looking one.
    if (offset >= s.size()) {
        return -1;
    }
    std::size_t found = s.find(c, static_cast<std::size_t>(offset));
    return found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, since this form of `std::equal` reads as many characters
    // from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

std::string ServerHttpRequest::getParamAs(std::string_view paramName,
                                          std::string defaultValue) const {
    for (const QueryParameter& parameter : queryParams) {
        if (parameter.key == paramName) {
            // The first entry with the key decides, and one whose list is empty counts as absent.
            return parameter.values.empty() ? std::move(defaultValue) : parameter.values.front();
        }
    }
    return defaultValue;
}

std::int64_t ServerHttpRequest::getHeaderAs(std::string_view headerName,
                                            std::int64_t defaultValue) const {
    const std::vector<std::string>* values = findHeader(headerName);
    if (values == nullptr || values->empty()) {
        return defaultValue;
    }
    // Later values are not tried: with "x" first and "5" second the result is still the default.
    return parseInt64(values->front()).value_or(defaultValue);
}

std::vector<std::uint8_t> ServerHttpRequest::readBodyAsBytes(bool allowInfiniteRead) {
    return collectBody(*this, allowInfiniteRead).toArray();
}

std::string ServerHttpRequest::readBodyAsString(bool allowInfiniteRead) {
    // The span below owns no bytes, so the stream stays in a local until the string has copied
    // them.
    auto collected = collectBody(*this, allowInfiniteRead);
    std::span<const std::uint8_t> bytes = collected.toArrayRaw();
    return std::string(bytes.begin(), bytes.end());
}

// The result points into `headers`, which is const, so it stays valid for as long as the request
// itself.
const std::vector<std::string>* ServerHttpRequest::findHeader(std::string_view name) const {
    // The exact spelling wins; a lookup with a std::string key costs one copy of the name.
    if (auto exact = headers.find(std::string(name)); exact != headers.end()) {
        return &exact->second;
    }
    // Otherwise the byte-wise smallest spelling, so that the choice does not depend on the hash
    // map's order.
    const std::pair<const std::string, std::vector<std::string>>* chosen = nullptr;
    for (const auto& header : headers) {
        // With "content-length" and "CONTENT-LENGTH" present and "Content-Length" asked for, the
        // upper-case one is chosen, as its bytes sort first.
        if (equalsIgnoringAsciiCase(header.first, name) &&
            (chosen == nullptr || header.first < chosen->first)) {
            chosen = &header;
        }
    }
    return chosen == nullptr ? nullptr : &chosen->second;
}

std::shared_ptr<streams::interfaces::InputStream> ServerHttpRequest::bodySource() const {
    const std::vector<std::string>* codings = findHeader("Transfer-Encoding");
    // Only the whole first value counts: "gzip, chunked" is read raw.
    if (codings == nullptr || codings->empty() ||
        !equalsIgnoringAsciiCase(codings->front(), "chunked")) {
        return inputStream;
    }
    // Each call puts a new decoder over the same raw stream, so decoding state lasts for one
    // `readBody` only. As `readBody` counts what this source delivers, a "Content-Length" beside
    // "chunked" is measured in decoded bytes.
    return streams::interfaces::inputStreamObjectFor(
        streams::types::chunked::chunkedEncodingInputStreamFor(inputStream));
}

} // namespace korvo_http_primitives::request
