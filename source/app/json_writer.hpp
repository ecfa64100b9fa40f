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

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace app::json_writer {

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

    void beginObject() {
        beginValue();
        put('{');
        open.push_back(Container{.isObject = true, .firstMember = members.size()});
    }
    void endObject();
    void beginArray() {
        beginValue();
        put('[');
        open.push_back(Container{.isObject = false});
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
    bool isComplete() const { return open.empty() && started; }
    // What has been written so far.
    std::string_view text() const { return {buffer.data(), length}; }
    // The text, moved out of the writer, which is of no further use.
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
        if (open.empty()) {
            beginTopLevelValue();
        } else if (open.back().isObject) {
            takeMemberName();
        } else {
            beginItem();
        }
    }
    void beginTopLevelValue();
    void takeMemberName();
    // The separator and indentation before a container's next member or element.
    void beginItem() {
        Container& container = open.back();
        if (container.itemCount++ > 0) {
            put(',');
        }
        if (layout == JsonLayout::PRETTY) {
            putLineStart(open.size());
        }
    }
    void putLineStart(std::size_t level);
    void putIndent(std::size_t level);
    void endContainer(bool isObject, char closing);
    void sortMembers(const Container& object);
    void putString(std::string_view text);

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
    std::string buffer;
    std::size_t length = 0;
    std::vector<Container> open;
    std::vector<Member> members;
    bool nameTaken = true;
    bool started = false;
};

} // namespace app::json_writer
