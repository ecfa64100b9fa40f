#include "source/app/json_writer.hpp"

#include "platform/exception.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace app::json_writer {

namespace {

constexpr std::size_t INDENT_WIDTH = 4;

constexpr std::array<bool, 256> makeEscapeTable() {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
        table[byte] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    table['/'] = true;
    table[0x7F] = true;
    return table;
}

constexpr std::array<bool, 256> NEEDS_ESCAPE = makeEscapeTable();

bool hasEscapeByte(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    auto hasZeroByte = [](std::uint64_t bytes) {
        return (bytes - ONES) & ~bytes & HIGH_BITS;
    };
    // (word - 0x20 in each byte) & ~word sets a high bit where a byte is below 0x20 (bytes of
    // 0x80 and above are cleared by ~word); the other terms are exact byte matches.
    return (((word - ONES * 0x20) & ~word & HIGH_BITS) | hasZeroByte(word ^ (ONES * '"')) |
            hasZeroByte(word ^ (ONES * '\\')) | hasZeroByte(word ^ (ONES * '/')) |
            hasZeroByte(word ^ (ONES * 0x7F))) != 0;
}

// Copies the bytes of `text` up to its first byte to escape to `out` and returns how many that
// are: all of them for almost every string. Strings are mostly runs of plain bytes, so they are
// tested and copied eight bytes at a time; the last word overlaps the one before it rather than
// being assembled from single bytes, which would stall the load that follows.
std::size_t copyPlainBytes(std::string_view text, char* out) {
    constexpr std::size_t WORD = sizeof(std::uint64_t);
    std::size_t plain = 0;
    if (text.size() >= WORD) {
        for (std::size_t at = 0;; at += WORD) {
            std::size_t wordAt = std::min(at, text.size() - WORD);
            std::uint64_t word;
            std::memcpy(&word, text.data() + wordAt, WORD);
            if (hasEscapeByte(word)) {
                plain = wordAt;
                break;
            }
            std::memcpy(out + wordAt, &word, WORD);
            if (wordAt + WORD == text.size()) {
                return text.size();
            }
        }
    }
    for (; plain < text.size() && !NEEDS_ESCAPE[static_cast<unsigned char>(text[plain])]; ++plain) {
        out[plain] = text[plain];
    }
    return plain;
}

std::string_view escapeOf(unsigned char byte, std::array<char, 6>& scratch) {
    switch (byte) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '/':
        return "\\/";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default: {
        constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
        scratch = {'\\', 'u', '0', '0', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xF]};
        return {scratch.data(), scratch.size()};
    }
    }
}

} // namespace

JsonWriter::JsonWriter(JsonLayout layout, std::size_t expectedSize)
    : layout(layout) {
    buffer.resize(expectedSize);
    // Deeper nesting than this is rare; the stacks grow when needed.
    open.reserve(16);
    members.reserve(16);
}

std::string JsonWriter::takeText() {
    buffer.resize(length);
    length = 0;
    return std::exchange(buffer, {});
}

void JsonWriter::endObject() {
    endContainer(true, '}');
}

void JsonWriter::endArray() {
    endContainer(false, ']');
}

void JsonWriter::name(std::string_view memberName) {
    platform::check(!open.empty() && open.back().isObject && nameTaken,
                    "A member name can only start a member of an open object.");
    Container& object = open.back();
    if (object.itemCount++ > 0) {
        members.back().end = length;
        if (!(members.back().name < memberName)) {
            object.membersInOrder = false;
        }
        put(',');
    }
    if (layout == JsonLayout::PRETTY) {
        put('\n');
        members.push_back(Member{.name = memberName, .begin = length});
        putIndent(open.size());
        putString(memberName);
        put(std::string_view(": "));
    } else {
        members.push_back(Member{.name = memberName, .begin = length});
        putString(memberName);
        put(':');
    }
    nameTaken = false;
}

void JsonWriter::beginTopLevelValue() {
    platform::check(!started, "A JSON text holds exactly one top-level value.");
    started = true;
}

void JsonWriter::takeMemberName() {
    platform::check(!nameTaken, "A value inside an object needs a member name first.");
    nameTaken = true;
}

void JsonWriter::putLineStart(std::size_t level) {
    put('\n');
    putIndent(level);
}

void JsonWriter::putIndent(std::size_t level) {
    std::size_t blanks = level * INDENT_WIDTH;
    char* out = room(blanks);
    for (std::size_t i = 0; i < blanks; ++i) {
        out[i] = ' ';
    }
    length += blanks;
}

void JsonWriter::endContainer(bool isObject, char closing) {
    platform::check(!open.empty() && open.back().isObject == isObject && nameTaken,
                    "An end must match the innermost open object or array.");
    Container container = open.back();
    if (isObject && container.itemCount > 0) {
        members.back().end = length;
        if (!container.membersInOrder) {
            sortMembers(container);
        }
        members.resize(container.firstMember);
    }
    open.pop_back();
    if (container.itemCount > 0 && layout == JsonLayout::PRETTY) {
        putLineStart(open.size());
    }
    put(closing);
}

// Rewrites the object's member texts in name order. Each member's text carries its own
// indentation, which depends only on the nesting level, so the texts can be moved as they are.
void JsonWriter::sortMembers(const Container& object) {
    auto first = members.begin() + static_cast<std::ptrdiff_t>(object.firstMember);
    std::size_t regionBegin = first->begin;
    std::stable_sort(first, members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    std::string sorted;
    for (auto member = first; member != members.end(); ++member) {
        auto next = member + 1;
        // Of the members that share a name, the last one given stands.
        if (next != members.end() && next->name == member->name) {
            continue;
        }
        if (!sorted.empty()) {
            sorted += layout == JsonLayout::PRETTY ? ",\n" : ",";
        }
        sorted.append(buffer, member->begin, member->end - member->begin);
    }
    length = regionBegin;
    put(sorted);
}

void JsonWriter::putString(std::string_view text) {
    char* out = room(text.size() + 2);
    *out++ = '"';
    std::size_t plain = copyPlainBytes(text, out);
    length += 1 + plain;
    std::array<char, 6> scratch;
    for (std::size_t at = plain; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (NEEDS_ESCAPE[byte]) {
            put(escapeOf(byte, scratch));
        } else {
            put(static_cast<char>(byte));
        }
    }
    put('"');
}

void JsonWriter::grow(std::size_t count) {
    buffer.resize(std::max(buffer.size() * 2, length + count + 64));
}

} // namespace app::json_writer
