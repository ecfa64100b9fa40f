// The service's own JSON output: the pretty form of the party files and the compact form of
// response bodies.
//
//     JsonWriter writer(JsonLayout::PRETTY);
//     writer.beginObject();
//     writer.name("entries");
//     writer.beginArray();
//     writer.endArray();
//     writer.endObject();
//     writer.text(); // "{\n    \"entries\": []\n}"
//
// Both forms write the members of every object sorted by name (byte order), whatever order the
// caller gives them in; a name given twice in one object keeps only its last member. Strings,
// member names included, are escaped byte by byte: `"` `\` and `/` get a backslash, 0x08 0x0C
// 0x0A 0x0D 0x09 become \b \f \n \r \t, every other byte below 0x20 and 0x7F becomes \u00XX in
// upper-case hex, and all other bytes, those of 0x80 and above included, are copied unchanged
// (no UTF-8 check here).
#pragma once

#include "platform/byte_scan.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace app::json_writer {

namespace byte_scan = platform::byte_scan;

namespace detail {
constexpr std::array<char, 256> makeEscapeTable() {
    std::array<char, 256> table{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
        table[byte] = 'u';
    }
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table[0x7F] = 'u';
    return table;
}
inline constexpr std::array<char, 256> ESCAPE_LETTER = makeEscapeTable();
} // namespace detail

// How the writer writes `byte` in a string: 0 when as it stands, else the letter that follows
// the backslash of its escape, 'u' for the \u00XX form. Readers use it to tell whether a text
// is written as the writer would write it.
constexpr char escapeLetterOf(unsigned char byte) {
    return detail::ESCAPE_LETTER[byte];
}

// Marks the bytes of `block` that are written with an escape.
inline byte_scan::Marks bytesToEscape(byte_scan::Block block) {
    using namespace byte_scan;
    return marksOf(below(block, 0x20) | equalTo(block, '"') | equalTo(block, '\\') |
                   equalTo(block, '/') | equalTo(block, 0x7F));
}

// The order of member names: byte order, as `<` of string views has it. Most names differ in
// their first byte, and this decides those without a call.
inline bool isNameBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

enum class JsonLayout {
    // No blank and no line end anywhere: [{"comment":"c","name":"n"}]
    COMPACT,
    // One member or element a line, four blanks per level, LF line ends, no final line end;
    // "{}" and "[]" for empty containers.
    PRETTY,
};

// Writes one JSON value, event by event. Inside an object every value is preceded by `name`.
// Member names must stay valid until their object ends, because members are reordered when the
// object closes.
//
// Misuse (a value in an object without a name, an unbalanced end, a second top-level value) is
// a failed assertion. One writer is used by one thread. The small operations are defined here
// so that they inline into the loops that feed a whole document through them.
class JsonWriter {
public:
    // `expectedSize` is a hint for the first allocation.
    explicit JsonWriter(JsonLayout layout, std::size_t expectedSize = 0);
    // Writes into `storage`, whose allocation it takes over and grows: a caller that writes one
    // document after another keeps its storage and spares each document fresh pages. The text
    // is the first `text().size()` bytes of `storage`, which the writer never shrinks, so its
    // size is at least the text's and what follows the text is left over.
    JsonWriter(JsonLayout layout, std::string& storage);
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void beginObject() {
        beginValue();
        put('{');
        pushContainer(Container{.isObject = true, .firstMember = memberCount});
    }
    void endObject();
    void beginArray() {
        beginValue();
        put('[');
        pushContainer(Container{.isObject = false});
    }
    void endArray();
    void name(std::string_view memberName);
    void string(std::string_view text) {
        beginValue();
        putString(text);
    }
    // A number, true, false or null, written exactly as given; the caller vouches for it.
    void literal(std::string_view token) {
        beginValue();
        put(token);
    }

    // True once a whole top-level value has been written.
    bool isComplete() const { return openCount == 0 && started; }
    // What has been written so far.
    std::string_view text() const { return {buffer.data(), length}; }
    // The text, moved out of the writer (out of the caller's storage too, when it has one); the
    // writer is of no further use.
    std::string takeText();

private:
    struct Container {
        bool isObject;
        std::size_t itemCount = 0;
        // Index of this object's first entry in `members`.
        std::size_t firstMember = 0;
        // False once a member name arrived that is not above the one before it.
        bool membersInOrder = true;
    };
    struct Member {
        std::string_view name;
        // Where the member's text (indentation, name and value) begins and ends in `buffer`.
        std::size_t begin;
        std::size_t end = 0;
    };

    void beginValue() {
        if (openCount == 0) {
            beginTopLevelValue();
        } else if (open[openCount - 1].isObject) {
            takeMemberName();
        } else {
            beginItem();
        }
    }
    void beginTopLevelValue();
    void takeMemberName();
    // The separator and indentation before a container's next member or element.
    void beginItem() {
        Container& container = open[openCount - 1];
        if (container.itemCount++ > 0) {
            put(',');
        }
        if (layout == JsonLayout::PRETTY) {
            putLineStart(openCount);
        }
    }
    void putLineStart(std::size_t level);
    void putIndent(std::size_t level);
    void endContainer(bool isObject, char closing);
    void sortMembers(const Container& object);
    void putString(std::string_view text);

    // `open` and `members` are stacks whose first `openCount` and `memberCount` entries are in
    // use; they only grow, so that a document's thousands of objects cost no allocation each.
    void pushContainer(const Container& container) {
        if (openCount == open.size()) {
            open.resize(open.size() * 2);
        }
        open[openCount++] = container;
    }
    void pushMember(const Member& member) {
        if (memberCount == members.size()) {
            members.resize(members.size() * 2);
        }
        members[memberCount++] = member;
    }

    // `buffer` is grown ahead of the text; only its first `length` bytes are written.
    char* room(std::size_t count) {
        if (buffer.size() - length < count) {
            grow(count);
        }
        return buffer.data() + length;
    }
    void grow(std::size_t count);
    void put(char c) {
        *room(1) = c;
        ++length;
    }
    void put(std::string_view bytes) {
        if (!bytes.empty()) {
            std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
            length += bytes.size();
        }
    }

    JsonLayout layout;
    // Unused when the caller lends its storage.
    std::string ownStorage;
    // Where the text goes: `ownStorage` or the caller's. Its whole size is room for the text.
    std::string& buffer;
    std::size_t length = 0;
    std::vector<Container> open;
    std::size_t openCount = 0;
    std::vector<Member> members;
    std::size_t memberCount = 0;
    bool nameTaken = true;
    bool started = false;
};

} // namespace app::json_writer
