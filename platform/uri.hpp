#pragma once

// Percent-decoding of URIs: of one component (a query key or value) and of a whole request
// target, which keeps the escapes of reserved characters.
//
//     std::string party = platform::decodeUriComponent("caf%C3%A9");   // "café"
//     std::string target = platform::decodeUri("/a%2Fb%20c");          // "/a%2Fb c"

#include "platform/exception.hpp"

#include <source_location>
#include <string>
#include <string_view>

namespace platform {

/// A malformed percent-escape or an escaped byte sequence that is not a code point.
class UriDecodingException : public Exception {
public:
    explicit UriDecodingException(std::string message,
                                  std::source_location location = std::source_location::current())
        : Exception(std::move(message), nullptr, location) {}
};

/// Decodes every percent-escape of `encoded` and returns the result as UTF-8.
///
/// A character other than "%" stands for the code point of its byte value, so ASCII passes
/// unchanged and a raw byte of 0x80 and above becomes the two-byte UTF-8 form of U+0080 to
/// U+00FF. An escape is "%" and two hexadecimal digits of either case. An escaped byte of 0x80
/// and above leads a UTF-8 sequence whose continuation bytes must follow at once, each as its own
/// escape; overlong forms are accepted as they decode. "+" is an ordinary character here.
///
/// Throws `UriDecodingException` for an escape without two hexadecimal digits, a continuation
/// byte or a byte of 0xF8 and above in lead position, a missing or out-of-range continuation, a
/// code point above U+10FFFF and a surrogate code point (U+D800 to U+DFFF).
std::string decodeUriComponent(std::string_view encoded);

/// As `decodeUriComponent`, with one difference: an escape that decodes to one of the reserved
/// characters ; / ? : @ & = + $ , # stays in the result as written, so that "%2F" inside a path
/// segment is not mistaken for a separator. The same failures throw.
std::string decodeUri(std::string_view encoded);

} // namespace platform
