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

std::size_t findEscapeByteByByte(std::string_view text, std::size_t from) {
    for (auto i = from; i < text.size(); ++i) {
        if (NEEDS_ESCAPE[static_cast<unsigned char>(text[i])]) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Where the first byte to escape is, or npos. Strings are mostly long runs of plain bytes, so
// the text is tested eight bytes at a time with a few word operations instead of a table look-up
// per byte. The last word overlaps the one before it rather than being filled up, since a word
// assembled from single bytes stalls the load that follows.
std::size_t findEscape(std::string_view text) {
    constexpr std::size_t WORD = sizeof(std::uint64_t);
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    auto hasZeroByte = [](std::uint64_t word) { return (word - ONES) & ~word & HIGH_BITS; };
    if (text.size() < WORD) {
        return findEscapeByteByByte(text, 0);
    }
    for (std::size_t at = 0;; at += WORD) {
        std::size_t wordAt = std::min(at, text.size() - WORD);
        std::uint64_t word;
        std::memcpy(&word, text.data() + wordAt, WORD);
        // (word - 0x20 in each byte) & ~word sets a high bit where a byte is below 0x20 (bytes
        // of 0x80 and above are cleared by ~word); the other terms are exact byte matches.
        std::uint64_t special = ((word - ONES * 0x20) & ~word & HIGH_BITS) |
                                hasZeroByte(word ^ (ONES * '"')) |
                                hasZeroByte(word ^ (ONES * '\\')) |
                                hasZeroByte(word ^ (ONES * '/')) | hasZeroByte(word ^ (ONES * 0x7F));
        if (special != 0) {
            return findEscapeByteByByte(text, wordAt);
        }
        if (wordAt + WORD == text.size()) {
            return std::string_view::npos;
        }
    }
}

std::string_view escapeOf(unsigned char byte, std::array<char, 6>& scratch) {
    switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
        constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
        scratch = {'\\', 'u', '0', '0', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xF]};
        return {scratch.data(), scratch.size()};
    }
    }
}

} // namespace

JsonWriter::JsonWriter(JsonLayout layout, std::size_t expectedSize) : layout(layout) {
    buffer.resize(expectedSize);
}

std::string JsonWriter::takeText() {
    buffer.resize(length);
    length = 0;
    return std::exchange(buffer, {});
}

void JsonWriter::endObject() { endContainer(true, '}'); }

void JsonWriter::endArray() { endContainer(false, ']'); }

void JsonWriter::name(std::string_view memberName) {
    platform::check(!open.empty() && open.back().isObject && nameTaken,
                    "A member name can only start a member of an open object.");
    Container& object = open.back();
    if (object.itemCount > 0) {
        members.back().end = length;
        if (!(members.back().name < memberName)) {
            object.membersInOrder = false;
        }
    }
    if (object.itemCount++ > 0) {
        put(',');
    }
    if (layout == JsonLayout::PRETTY) {
        put('\n');
    }
    members.push_back(Member{.name = memberName, .begin = length});
    if (layout == JsonLayout::PRETTY) {
        putIndent(open.size());
    }
    putString(memberName);
    put(layout == JsonLayout::PRETTY ? std::string_view(": ") : std::string_view(":"));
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
    std::memset(room(blanks), ' ', blanks);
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
    put('"');
    std::array<char, 6> scratch;
    for (auto at = findEscape(text); at != std::string_view::npos; at = findEscape(text)) {
        put(text.substr(0, at));
        put(escapeOf(static_cast<unsigned char>(text[at]), scratch));
        text.remove_prefix(at + 1);
    }
    put(text);
    put('"');
}

void JsonWriter::grow(std::size_t count) {
    buffer.resize(std::max(buffer.size() * 2, length + count + 64));
}

} // namespace app::json_writer
