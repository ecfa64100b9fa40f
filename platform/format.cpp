#include "platform/format.hpp"

#include "platform/exception.hpp"

#include <cstdint>
#include <cstring>

namespace platform::format::detail {

void appendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xF];
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char character : text) {
        switch (character) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default: {
            auto byte = static_cast<unsigned char>(character);
            if (isControl(byte)) {
                appendHexEscape(out, byte);
            } else {
                out += character;
            }
        }
        }
    }
    out += '"';
}

void appendTextList(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index != 0) {
            out += ", ";
        }
        appendQuoted(out, texts[index]);
    }
    out += ']';
}

namespace {

std::string_view unqualified(std::string_view dottedName) {
    std::size_t dot = dottedName.rfind('.');
    return dot == std::string_view::npos ? dottedName : dottedName.substr(dot + 1);
}

} // namespace

void appendUnnamedEnum(std::string& out, const std::type_info& type, std::string_view decimal) {
    out += "cast(";
    out += unqualified(className(type));
    out += ')';
    out += decimal;
}

} // namespace platform::format::detail

namespace platform::format {

namespace {

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;
constexpr std::uint64_t EVERY_HIGH_BIT = 0x8080808080808080U;

// Whether any of the eight bytes of `word` is a control character: a byte below 0x20, or
// 0x7F (a zero byte after the exclusive or). Bytes of 0x80 and above never count.
constexpr bool holdsControl(std::uint64_t word) {
    std::uint64_t below = (word - EVERY_BYTE * 0x20) & ~word & EVERY_HIGH_BIT;
    std::uint64_t delete_ = word ^ (EVERY_BYTE * 0x7F);
    std::uint64_t deletes = (delete_ - EVERY_BYTE) & ~delete_ & EVERY_HIGH_BIT;
    return (below | deletes) != 0;
}

} // namespace

void appendControlEscaped(std::string& out, std::string_view text) {
    // Messages rarely hold a control character, so they are scanned eight bytes at a time and
    // copied in one piece.
    std::size_t runStart = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        if (text.size() - index >= sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + index, sizeof word);
            if (!holdsControl(word)) {
                index += sizeof word;
                continue;
            }
        }
        auto byte = static_cast<unsigned char>(text[index]);
        ++index;
        if (!isControl(byte)) {
            continue;
        }
        out.append(text, runStart, index - 1 - runStart);
        detail::appendHexEscape(out, byte);
        runStart = index;
    }
    out.append(text, runStart);
}

} // namespace platform::format
