#include "platform/format.hpp"

#include "platform/exception.hpp"

namespace platform::format::detail {

void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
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
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\x";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0xF];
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
