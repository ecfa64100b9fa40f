/*
 * Decodes percent-escapes in one left-to-right pass over the input, building the result as UTF-8.
 * Both public functions run a temporary decoder and differ only in whether escapes of reserved
 * characters stay as written. Raw bytes and escaped sequences alike become a code point first and
 * are then encoded again, so one routine does all the encoding and the surrogate check. The first
 * malformed spot throws, and no partial result is returned.
 */
#include "platform/uri.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {
namespace {

// All are ASCII, so the lookup tests for a code point below 0x80 before narrowing to char;
// otherwise U+012F would be cut to 0x2F and pass for "/".
constexpr std::string_view RESERVED_CHARACTERS = ";/?:@&=+$,#";
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
constexpr char32_t FIRST_SURROGATE = 0xD800;
constexpr char32_t LAST_SURROGATE = 0xDFFF;

// The digit "0" yields a present value of 0, so callers must test for presence, not for a nonzero
// value.
std::optional<std::uint8_t> hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// `position` is a zero-based byte offset into the encoded input, not into the output.
[[noreturn]] void fail(std::string_view reason, std::size_t position) {
    throw UriDecodingException(std::string(reason) + " at position " + std::to_string(position) +
                               ".");
}

void appendUtf8(std::string& out, char32_t codePoint, std::size_t position) {
    if (codePoint >= FIRST_SURROGATE && codePoint <= LAST_SURROGATE) {
        fail("Surrogate code point", position);
    }
    // Each form takes the code points that need its length: up to 7, 11, 16 and 21 bits. The last
    // branch has no upper check and relies on the caller to stay within U+10FFFF.
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

class Decoder {
public:
    Decoder(std::string_view encoded, bool keepReserved)
        : encoded(encoded)
        , keepReserved(keepReserved) {
        // Enough for ASCII input; raw bytes of 0x80 and above take two bytes each and may still
        // make it grow.
        out.reserve(encoded.size());
    }

    std::string run() {
        while (position < encoded.size()) {
            if (encoded[position] == '%') {
                decodeEscapedSequence();
            } else {
                // A raw byte is taken as a code point of its own, so bytes of 0x80 and above come
                // out as two-byte UTF-8 rather than passing through unchecked.
                appendUtf8(out, static_cast<unsigned char>(encoded[position]), position);
                ++position;
            }
        }
        // Moving a member out leaves the decoder spent, so each one is run once.
        return std::move(out);
    }

private:
    std::uint8_t readEscapedByte() {
        // `position` never passes the end, so the subtraction cannot wrap.
        if (encoded.size() - position < 3 || encoded[position] != '%') {
            fail("Incomplete percent-escape", position);
        }
        auto high = hexDigitValue(encoded[position + 1]);
        auto low = hexDigitValue(encoded[position + 2]);
        if (!high || !low) {
            fail("Percent-escape without two hexadecimal digits", position);
        }
        position += 3;
        return static_cast<std::uint8_t>((*high << 4) | *low);
    }

    void decodeEscapedSequence() {
        std::size_t start = position;
        std::uint8_t lead = readEscapedByte();
        auto length = static_cast<unsigned>(std::countl_one(lead));
        // A single leading one bit marks a continuation byte, which cannot start a sequence.
        if (length == 1 || length > 4) {
            fail("Invalid UTF-8 lead byte", start);
        }
        // Keeps the payload bits of the lead. For "%C3%A9", 0xC3 has two leading ones, the mask is
        // 0x1F and 3 remains; the continuation adds 0x29, giving (3 << 6) | 0x29 = 0xE9.
        char32_t codePoint = length == 0 ? lead : lead & ((1u << (7 - length)) - 1);
        for (unsigned i = 1; i < length; ++i) {
            if (position == encoded.size() || encoded[position] != '%') {
                fail("Truncated UTF-8 sequence", start);
            }
            std::size_t continuationStart = position;
            std::uint8_t continuation = readEscapedByte();
            if ((continuation & 0xC0) != 0x80) {
                fail("Invalid UTF-8 continuation byte", continuationStart);
            }
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // Four bytes carry 21 bits, enough for values up to 0x1FFFFF.
        if (codePoint > MAX_CODE_POINT) {
            fail("Code point above U+10FFFF", start);
        }
        // Overlong forms decode too, so the test is on the decoded character: "%C0%AF" is kept
        // like "%2F", or it would smuggle a separator past the reserved rule.
        if (keepReserved && codePoint < 0x80 &&
            RESERVED_CHARACTERS.find(static_cast<char>(codePoint)) != std::string_view::npos) {
            // `position` is already past the whole sequence, so this copies every escape of it
            // with its original digit case.
            out.append(encoded.substr(start, position - start));
            return;
        }
        appendUtf8(out, codePoint, start);
    }

    // Not owned: the caller's text must outlive the decoder.
    std::string_view encoded;
    bool keepReserved;
    std::size_t position = 0;
    std::string out;
};

} // namespace

std::string decodeUriComponent(std::string_view encoded) {
    return Decoder(encoded, false).run();
}

std::string decodeUri(std::string_view encoded) {
    return Decoder(encoded, true).run();
}

} // namespace platform
