// The URI decoders (of one component, and of a whole request target) and query parsing.
//
// Input: the encoded text.
//
// Besides the sanitizers: both decoders refuse exactly the same texts; what they give is
// valid UTF-8 without surrogates; text decoded by the component decoder and then escaped byte
// by byte decodes back to itself, and through the target decoder to itself with its reserved
// characters still escaped; query parsing gives distinct keys, each with at least one value.

#include "fuzz/harness.hpp"
#include "korvo_http_primitives/request.hpp"
#include "platform/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace {

using korvo_http_primitives::request::parseQueryParameters;
using korvo_http_primitives::request::QueryParameter;

// The characters whose escapes the target decoder keeps as written.
constexpr std::string_view RESERVED = ";/?:@&=+$,#";

template <typename Decode>
std::optional<std::string> decodeOrRefuse(Decode decode, std::string_view encoded) {
    try {
        return decode(encoded);
    } catch (const platform::UriDecodingException&) {
        return std::nullopt;
    }
}

std::string escape(unsigned char byte) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    return {'%', HEX[byte >> 4], HEX[byte & 0x0F]};
}

void checkDecodedText(const std::string& decoded) {
    fuzz::expect(simdjson::validate_utf8(decoded.data(), decoded.size()),
                 "decoded text is valid UTF-8");
    std::string escaped;
    std::string reservedKept;
    for (char c : decoded) {
        std::string escapedByte = escape(static_cast<unsigned char>(c));
        escaped += escapedByte;
        reservedKept +=
            RESERVED.find(c) == std::string_view::npos ? std::string(1, c) : escapedByte;
    }
    fuzz::expect(decodeOrRefuse(platform::decodeUriComponent, escaped) == decoded,
                 "escaped text decodes back to itself");
    fuzz::expect(decodeOrRefuse(platform::decodeUri, escaped) == reservedKept,
                 "the target decoder keeps exactly the reserved escapes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view encoded = fuzz::inputText(data, size);
    std::optional<std::string> component = decodeOrRefuse(platform::decodeUriComponent, encoded);
    std::optional<std::string> target = decodeOrRefuse(platform::decodeUri, encoded);
    fuzz::expect(component.has_value() == target.has_value(),
                 "both decoders refuse the same texts");
    if (component) {
        checkDecodedText(*component);
        fuzz::expect(simdjson::validate_utf8(target->data(), target->size()),
                     "a decoded target is valid UTF-8");
        if (encoded.find('%') == std::string_view::npos) {
            fuzz::expect(*component == *target, "without escapes both decoders agree");
        }
    }

    try {
        std::set<std::string> keys;
        for (const QueryParameter& parameter : parseQueryParameters(encoded)) {
            fuzz::expect(!parameter.values.empty(), "every query key has a value");
            fuzz::expect(keys.insert(parameter.key).second, "query keys are distinct");
        }
    } catch (const platform::UriDecodingException&) {
    }
    return 0;
}
