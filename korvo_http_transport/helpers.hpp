#pragma once

// Text helpers of the request parser and the response head writer.

#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/request.hpp"
#include "streams/primitives.hpp"
#include "streams/utils.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvo_http_transport::helpers {

/// The longest request-line token or header line, terminator included. The bound keeps the
/// memory that one line of a hostile client can take to one fixed buffer.
inline constexpr std::size_t MAX_LINE_LENGTH = 1024;

/// Text read up to a terminator, or the failure.
using TextResult = streams::utils::ValueResult<std::string>;

/// Reads `inputStream` one byte per call until the bytes read end with `target`, which is
/// consumed, and returns the bytes before it, as they are.
///
/// Errors: the stream's own error, unchanged; "Failed to read a single element" with code 0
/// when the stream ends first; "Couldn't find target \"<target>\" after reading 1024 bytes."
/// with code 1 when 1024 bytes hold no terminator (a token and its terminator may take exactly
/// 1024 bytes). The terminator test comes first, so `target` must not be empty.
template <typename S>
TextResult consumeUntil(S* inputStream, std::string_view target) {
    std::array<std::uint8_t, MAX_LINE_LENGTH> buffer{};
    std::size_t idx = 0;
    while (true) {
        auto read = inputStream->readFromStream(std::span(buffer).subspan(idx, 1));
        if (read.hasError()) {
            return std::move(read).error();
        }
        if (read.count() != 1) {
            return streams::primitives::StreamError("Failed to read a single element", 0);
        }
        ++idx;
        std::string_view consumed(reinterpret_cast<const char*>(buffer.data()), idx);
        if (consumed.ends_with(target)) {
            return std::string(consumed.substr(0, idx - target.size()));
        }
        if (idx == MAX_LINE_LENGTH) {
            return streams::primitives::StreamError(
                "Couldn't find target \"" + std::string(target) + "\" after reading 1024 bytes.",
                1);
        }
    }
}

// The HTTP model's routines serve here unchanged: `indexOf(s, c, offset)`, the first index at
// or after `offset` where `s` holds `c`, or -1; and `writeUIntToBuffer(value, buffer, idx)`,
// the decimal digits of `value` from `idx` on, a `platform::RangeError` past the buffer's end.
using korvo_http_primitives::address::writeUIntToBuffer;
using korvo_http_primitives::request::indexOf;

/// `s` without its leading and trailing blanks; only 0x20 counts, tabs stay.
std::string stripSpaces(std::string_view s);

} // namespace korvo_http_transport::helpers
