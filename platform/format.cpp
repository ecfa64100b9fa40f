/*
 * Renders the values that the formatting templates hand over, always appending to the caller's
 * string and leaving what it already holds. List elements go through the quoting function, which
 * shares its hex escape with the separate path for whole messages. The two paths differ in one
 * rule: quoting also escapes quotes and backslashes, so an element's end stays recognisable, while
 * the message path leaves both as they are.
 */
#include "platform/format.hpp"

#include "platform/byte_scan.hpp"
#include "platform/exception.hpp"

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

// Returns a view into its argument, so the argument must outlive the result. "a.b.Color" gives
// "Color"; a name without a dot comes back whole.
std::string_view unqualified(std::string_view dottedName) {
    std::size_t dot = dottedName.rfind('.');
    return dot == std::string_view::npos ? dottedName : dottedName.substr(dot + 1);
}

} // namespace

void appendUnnamedEnum(std::string& out, const std::type_info& type, std::string_view decimal) {
    out += "cast(";
    // The string from className is a temporary that lives until the end of this statement, long
    // enough for the view into it to be appended.
    out += unqualified(className(type));
    out += ')';
    out += decimal;
}

} // namespace platform::format::detail

namespace platform::format {

void appendControlEscaped(std::string& out, std::string_view text) {
    // Messages rarely hold a control character, so they are scanned a block at a time and
    // copied in one piece.
    std::size_t runStart = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        if (text.size() - index >= byte_scan::BLOCK_BYTES) {
            byte_scan::Block block = byte_scan::load(text.data() + index);
            byte_scan::Marks controls = byte_scan::marksOf(byte_scan::below(block, 0x20) |
                                                           byte_scan::equalTo(block, 0x7F));
            if (controls == 0) {
                index += byte_scan::BLOCK_BYTES;
                continue;
            }
            index += byte_scan::firstMarkedByte(controls);
        }
        // Reached with a marked byte from a block, or with a byte of the tail too short to load as
        // a block, which is why it is tested again.
        auto byte = static_cast<unsigned char>(text[index]);
        ++index;
        if (!isControl(byte)) {
            continue;
        }
        // index is already past the control byte, hence the 1. For "ab\ncd" it is 3 here: "ab" is
        // copied, \x0A follows, and the next run starts at 3.
        out.append(text, runStart, index - 1 - runStart);
        detail::appendHexEscape(out, byte);
        runStart = index;
    }
    // Copies the rest after the last control byte. If the text ends with one, runStart equals the
    // size and nothing is added.
    out.append(text, runStart);
}

} // namespace platform::format
