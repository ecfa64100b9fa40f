#include "source/app/json_writer.hpp"

#include "platform/exception.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace app::json_writer {

namespace {

constexpr std::size_t INDENT_WIDTH = 4;
// The longest escape of one byte: \u00XX.
constexpr std::size_t MAX_ESCAPE_BYTES = 6;
// Room for the containers and members of the nesting that most documents stay within; the
// stacks grow when needed.
constexpr std::size_t INITIAL_STACK_ENTRIES = 16;

bool needsEscape(char c) {
    return escapeLetterOf(static_cast<unsigned char>(c)) != 0;
}

// Copies the bytes of `text` up to its first byte to escape to `out` and returns how many that
// are: all of them for almost every string. Strings are mostly runs of plain bytes, so they are
// tested and copied a block at a time; the last block overlaps the one before it rather than
// being assembled from single bytes.
std::size_t copyPlainBytes(std::string_view text, char* out) {
    constexpr std::size_t BLOCK = byte_scan::BLOCK_BYTES;
    if (text.size() < BLOCK) {
        std::size_t plain = 0;
        for (; plain < text.size() && !needsEscape(text[plain]); ++plain) {
            out[plain] = text[plain];
        }
        return plain;
    }
    for (std::size_t at = 0;; at += BLOCK) {
        std::size_t blockAt = std::min(at, text.size() - BLOCK);
        // What is copied past the first byte to escape is written over by the caller.
        std::memcpy(out + blockAt, text.data() + blockAt, BLOCK);
        if (byte_scan::Marks marks = bytesToEscape(byte_scan::load(text.data() + blockAt))) {
            return blockAt + byte_scan::firstMarkedByte(marks);
        }
        if (blockAt + BLOCK == text.size()) {
            return text.size();
        }
    }
}

// Writes the escape of `byte` at `out`, which has room for MAX_ESCAPE_BYTES, and returns the
// end of what it wrote.
char* putEscape(unsigned char byte, char* out) {
    *out++ = '\\';
    char letter = escapeLetterOf(byte);
    *out++ = letter;
    if (letter == 'u') {
        constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
        *out++ = '0';
        *out++ = '0';
        *out++ = HEX_DIGITS[byte >> 4];
        *out++ = HEX_DIGITS[byte & 0xF];
    }
    return out;
}

} // namespace

JsonWriter::JsonWriter(JsonLayout layout, std::size_t expectedSize)
    : layout(layout)
    , buffer(ownStorage)
    , open(INITIAL_STACK_ENTRIES)
    , members(INITIAL_STACK_ENTRIES) {
    buffer.resize(expectedSize);
}

JsonWriter::JsonWriter(JsonLayout layout, std::string& storage)
    : layout(layout)
    , buffer(storage)
    , open(INITIAL_STACK_ENTRIES)
    , members(INITIAL_STACK_ENTRIES) {
    // The whole allocation is room; a storage kept at that size is never filled again.
    buffer.resize(buffer.capacity());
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
    platform::check(openCount > 0 && open[openCount - 1].isObject && nameTaken,
                    "A member name can only start a member of an open object.");
    Container& object = open[openCount - 1];
    if (object.itemCount++ > 0) {
        Member& previous = members[memberCount - 1];
        previous.end = length;
        if (!isNameBefore(previous.name, memberName)) {
            object.membersInOrder = false;
        }
        put(',');
    }
    if (layout == JsonLayout::PRETTY) {
        put('\n');
        pushMember(Member{.name = memberName, .begin = length});
        putIndent(openCount);
        putString(memberName);
        put(std::string_view(": "));
    } else {
        pushMember(Member{.name = memberName, .begin = length});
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
    std::memset(room(blanks), ' ', blanks);
    length += blanks;
}

void JsonWriter::endContainer(bool isObject, char closing) {
    platform::check(openCount > 0 && open[openCount - 1].isObject == isObject && nameTaken,
                    "An end must match the innermost open object or array.");
    Container container = open[--openCount];
    if (isObject && container.itemCount > 0) {
        members[memberCount - 1].end = length;
        if (!container.membersInOrder) {
            sortMembers(container);
        }
        memberCount = container.firstMember;
    }
    if (container.itemCount > 0 && layout == JsonLayout::PRETTY) {
        putLineStart(openCount);
    }
    put(closing);
}

// Rewrites the object's member texts in name order. Each member's text carries its own
// indentation, which depends only on the nesting level, so the texts can be moved as they are.
void JsonWriter::sortMembers(const Container& object) {
    auto first = members.begin() + static_cast<std::ptrdiff_t>(object.firstMember);
    auto last = members.begin() + static_cast<std::ptrdiff_t>(memberCount);
    std::size_t regionBegin = first->begin;
    std::stable_sort(first, last,
                     [](const Member& a, const Member& b) { return isNameBefore(a.name, b.name); });
    std::string sorted;
    for (auto member = first; member != last; ++member) {
        auto next = member + 1;
        // Of the members that share a name, the last one given stands.
        if (next != last && next->name == member->name) {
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

// Escapes by runs: the plain bytes between two escapes are copied as one piece.
void JsonWriter::putString(std::string_view text) {
    // Room for the worst case, so that nothing below needs to check.
    char* const start = room(text.size() * MAX_ESCAPE_BYTES + 2);
    char* out = start;
    *out++ = '"';
    while (true) {
        std::size_t plain = copyPlainBytes(text, out);
        out += plain;
        if (plain == text.size()) {
            break;
        }
        out = putEscape(static_cast<unsigned char>(text[plain]), out);
        text.remove_prefix(plain + 1);
    }
    *out++ = '"';
    length += static_cast<std::size_t>(out - start);
}

void JsonWriter::grow(std::size_t count) {
    buffer.resize(std::max(buffer.size() * 2, length + count + 64));
}

} // namespace app::json_writer
