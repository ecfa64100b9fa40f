#include "source/app/own_form.hpp"

#include "platform/byte_scan.hpp"
#include "source/app/json_number.hpp"
#include "source/app/json_writer.hpp"
#include "source/app/party_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <simdjson.h>
#include <vector>

namespace app::own_form {

namespace byte_scan = platform::byte_scan;

namespace {

constexpr std::size_t INDENT_WIDTH = 4;
constexpr std::string_view ENTRIES = "entries";
// Room for the nesting that most files stay within; the stack grows when needed.
constexpr std::size_t INITIAL_OPEN_CONTAINERS = 16;
// Blocks are read up to two past a text's end (short copies from near its end).
static_assert(TEXT_PADDING >= 2 * byte_scan::BLOCK_BYTES);

// A line end followed by blanks: the start of every line but the first, up to its indentation.
constexpr std::array<char, byte_scan::BLOCK_BYTES> makeLineStart() {
    std::array<char, byte_scan::BLOCK_BYTES> block{};
    block.fill(' ');
    block[0] = '\n';
    return block;
}

constexpr std::array<char, byte_scan::BLOCK_BYTES> LINE_START = makeLineStart();

// Whether `bytes` begins with a line end and then exactly `blanks` blanks: as many, and no
// more. Lines of the first few levels, nearly all of a file's, are checked in one block.
[[gnu::always_inline]] inline bool startsWithLine(const char* bytes, std::size_t blanks) {
    using namespace byte_scan;
    if (blanks + 1 < BLOCK_BYTES) {
        Marks differences = marksOfDifferences(load(bytes), load(LINE_START.data()));
        return differences != 0 && firstMarkedByte(differences) == blanks + 1;
    }
    if (*bytes != '\n') {
        return false;
    }
    ++bytes;
    for (; blanks >= BLOCK_BYTES; blanks -= BLOCK_BYTES, bytes += BLOCK_BYTES) {
        if (marksOfOtherThan(load(bytes), ' ') != 0) {
            return false;
        }
    }
    Marks others = marksOfOtherThan(load(bytes), ' ');
    return others != 0 && firstMarkedByte(others) == blanks;
}

// The letters of the writer's short escapes (\n, \/, ...), each of which it uses for one byte.
constexpr std::array<bool, 256> makeShortEscapeTable() {
    std::array<bool, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        char letter = json_writer::escapeLetterOf(static_cast<unsigned char>(byte));
        if (letter != 0 && letter != 'u') {
            table[static_cast<unsigned char>(letter)] = true;
        }
    }
    return table;
}

constexpr std::array<bool, 256> IS_SHORT_ESCAPE_LETTER = makeShortEscapeTable();

int upperHexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The length of the escape at `escape` (its backslash) when it is the one the writer uses for
// the byte it stands for, else 0.
std::size_t ownEscapeLength(const char* escape, const char* end) {
    if (end - escape < 2) {
        return 0;
    }
    if (escape[1] != 'u') {
        return IS_SHORT_ESCAPE_LETTER[static_cast<unsigned char>(escape[1])] ? 2 : 0;
    }
    if (end - escape < 6 || escape[2] != '0' || escape[3] != '0') {
        return 0;
    }
    int high = upperHexDigitValue(escape[4]);
    int low = upperHexDigitValue(escape[5]);
    if (high < 0 || low < 0) {
        return 0;
    }
    return json_writer::escapeLetterOf(static_cast<unsigned char>(high * 16 + low)) == 'u' ? 6 : 0;
}

// The position of the closing quote of the string whose bytes begin at `p`, just after its
// opening quote, when the string has the writer's escapes (none at all when `escapesAllowed`
// is false); null otherwise. A block at a time up to the first byte that the writer escapes;
// a block may reach into the padding after the text, and what it finds there does not count.
[[gnu::always_inline]] inline const char* findStringEnd(const char* p, const char* end,
                                                        bool escapesAllowed) {
    while (p < end) {
        byte_scan::Marks marks = json_writer::bytesToEscape(byte_scan::load(p));
        if (marks == 0) {
            p += byte_scan::BLOCK_BYTES;
            continue;
        }
        p += byte_scan::firstMarkedByte(marks);
        if (p >= end) {
            return nullptr;
        }
        if (*p == '"') {
            return p;
        }
        std::size_t escape = *p == '\\' && escapesAllowed ? ownEscapeLength(p, end) : 0;
        if (escape == 0) {
            return nullptr;
        }
        p += escape;
    }
    return nullptr;
}

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The end of the number, true, false or null at `p`, or null when there is none.
const char* findScalarEnd(const char* p, const char* end) {
    for (std::string_view word :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (*p == word[0]) {
            bool matches = static_cast<std::size_t>(end - p) >= word.size() &&
                           std::memcmp(p, word.data(), word.size()) == 0;
            return matches ? p + word.size() : nullptr;
        }
    }
    const char* start = p;
    while (p != end && isNumberByte(*p)) {
        ++p;
    }
    return json_number::isJsonNumber({start, static_cast<std::size_t>(p - start)}) ? p : nullptr;
}

// Copies the bytes from `from` up to `to` to `out`, whose room and the text's reach two blocks
// past their ends, and returns the end of the copy. Most pieces of a text are short, and
// copying those by whole blocks is cheaper than a call.
char* copyBytes(char* out, const char* from, const char* to) {
    auto count = static_cast<std::size_t>(to - from);
    if (count <= 2 * byte_scan::BLOCK_BYTES) {
        byte_scan::copyShort(out, from, count);
    } else {
        std::memcpy(out, from, count);
    }
    return out + count;
}

// A few bytes that never change, held in two whole blocks so that they are compared and
// copied by blocks.
struct FixedBytes {
    std::array<char, 2 * byte_scan::BLOCK_BYTES> bytes{};
    std::size_t size = 0;

    consteval explicit FixedBytes(std::string_view text) {
        if (text.size() > bytes.size()) {
            throw "longer than two blocks";
        }
        for (char c : text) {
            bytes[size++] = c;
        }
    }

    // Whether the text at `p` begins with these bytes. Reads two blocks from `p`, which may
    // reach into the padding after `end`.
    bool isAt(const char* p, const char* end) const {
        using namespace byte_scan;
        if (static_cast<std::size_t>(end - p) < size) {
            return false;
        }
        Marks differences = marksOfDifferences(load(p), load(bytes.data()));
        if (size > BLOCK_BYTES && differences == 0) {
            differences =
                marksOfDifferences(load(p + BLOCK_BYTES), load(bytes.data() + BLOCK_BYTES));
            return differences == 0 || firstMarkedByte(differences) >= size - BLOCK_BYTES;
        }
        return differences == 0 || firstMarkedByte(differences) >= size;
    }

    // Writes them at `out`, which needs room for two blocks, and returns their end.
    char* put(char* out) const {
        byte_scan::copyShort(out, bytes.data(), size);
        return out + size;
    }
};

// An element of a root member's array that is a guest entry as the service writes it: the
// object {"comment": ..., "name": ...}, both strings, laid out at that level. Such entries are
// nearly all of a large file, so they are matched as a whole, their fixed bytes a block at a
// time, instead of member by member. Anything else in that place is left to the member-by-member
// reading, which also decides about an entry that begins like this one and then differs.
class PlainEntry {
public:
    // The entry whose opening brace is at `p`, if the bytes from there hold one.
    static std::optional<PlainEntry> match(const char* p, const char* end) {
        if (!ENTRY_OPENING.isAt(p, end)) {
            return std::nullopt;
        }
        PlainEntry entry;
        entry.comment = p + ENTRY_OPENING.size;
        entry.commentEnd = findStringEnd(entry.comment, end, true);
        if (entry.commentEnd == nullptr || !BETWEEN_MEMBERS.isAt(entry.commentEnd, end)) {
            return std::nullopt;
        }
        entry.name = entry.commentEnd + BETWEEN_MEMBERS.size;
        entry.nameEnd = findStringEnd(entry.name, end, true);
        if (entry.nameEnd == nullptr || !ENTRY_CLOSING.isAt(entry.nameEnd, end)) {
            return std::nullopt;
        }
        entry.entryEnd = entry.nameEnd + ENTRY_CLOSING.size;
        return entry;
    }

    // The byte after the entry's closing brace.
    const char* end() const { return entryEnd; }

    // Writes the compact form of the entry at `out`, which needs room for the entry's text in
    // the file and two blocks more, and returns the end of what it wrote.
    char* writeCompact(char* out) const {
        out = COMPACT_OPENING.put(out);
        out = copyBytes(out, comment, commentEnd);
        out = COMPACT_BETWEEN_MEMBERS.put(out);
        out = copyBytes(out, name, nameEnd);
        return COMPACT_CLOSING.put(out);
    }

private:
    // From the opening brace up to the first byte of the comment, then from the comment's
    // closing quote to the name's first byte, then from the name's closing quote through the
    // entry's closing brace: the members at twelve blanks, the brace at eight.
    static constexpr FixedBytes ENTRY_OPENING{"{\n            \"comment\": \""};
    static constexpr FixedBytes BETWEEN_MEMBERS{"\",\n            \"name\": \""};
    static constexpr FixedBytes ENTRY_CLOSING{"\"\n        }"};
    static constexpr FixedBytes COMPACT_OPENING{"{\"comment\":\""};
    static constexpr FixedBytes COMPACT_BETWEEN_MEMBERS{"\",\"name\":\""};
    static constexpr FixedBytes COMPACT_CLOSING{"\"}"};

    const char* comment = nullptr;
    const char* commentEnd = nullptr;
    const char* name = nullptr;
    const char* nameEnd = nullptr;
    const char* entryEnd = nullptr;
};

// One open object or array.
struct OpenContainer {
    bool isObject = true;
    std::size_t itemCount = 0;
    // The name of the object's last member so far.
    std::string_view lastName = {};
};

} // namespace

// One pass over the text, checking it against the writer's pretty form while it goes and, when
// asked to, copying the bytes of the value of "entries" that the compact form keeps: all but
// the line ends, the indentation and the blank after each colon. The position in the text and
// in the compact form are kept in local variables, so that the stores of the copy, which may
// alias anything, do not force them out of registers.
std::optional<OwnFormFile> readOwnForm(std::string_view text, char* compactEntries) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // The general reader refuses a text longer than its parser takes, and one that is not
    // UTF-8; a byte-order mark or a blank before the root is not the writer's either.
    if (text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES || text.empty() || *begin != '{' ||
        !simdjson::validate_utf8(begin, text.size())) {
        return std::nullopt;
    }
    std::vector<OpenContainer> open(INITIAL_OPEN_CONTAINERS);
    std::size_t depth = 1;
    const char* p = begin + 1;

    OwnFormFile file;
    bool entriesFound = false;
    bool entriesNext = false;
    // The depth at which the value of "entries" stands while it is being read, else NONE.
    constexpr std::size_t NONE = SIZE_MAX;
    std::size_t entriesDepth = NONE;
    char* compactEnd = compactEntries;
    const char* copiedUpTo = p;
    auto copyUpTo = [&](const char* to) {
        if (entriesDepth != NONE && compactEntries != nullptr) {
            compactEnd = copyBytes(compactEnd, copiedUpTo, to);
        }
    };
    // White space, which the compact form leaves out.
    auto skipBlanks = [&](std::size_t count) {
        copyUpTo(p);
        p += count;
        copiedUpTo = p;
    };
    auto valueEnded = [&] {
        if (depth == entriesDepth) {
            copyUpTo(p);
            file.entriesEnd = static_cast<std::size_t>(p - begin);
            entriesDepth = NONE;
            entriesFound = true;
        }
    };
    // A line end and `blanks` blanks of indentation, followed by at least `following` bytes.
    auto isLineStart = [&](std::size_t blanks, std::size_t following) {
        return static_cast<std::size_t>(end - p) >= 1 + blanks + following &&
               startsWithLine(p, blanks);
    };

    while (depth > 0) {
        OpenContainer& container = open[depth - 1];
        char closing = container.isObject ? '}' : ']';
        std::size_t blanks = depth * INDENT_WIDTH;
        if (container.itemCount == 0 && p != end && *p == closing) {
            ++p;
            --depth;
            valueEnded();
            continue;
        }
        if (container.itemCount > 0 && (p == end || *p != ',')) {
            // The closing line, at the container's own indentation.
            std::size_t ownBlanks = blanks - INDENT_WIDTH;
            if (!isLineStart(ownBlanks, 1) || p[1 + ownBlanks] != closing) {
                return std::nullopt;
            }
            skipBlanks(1 + ownBlanks);
            ++p;
            --depth;
            valueEnded();
            continue;
        }
        if (container.itemCount > 0) {
            ++p;
        }
        if (!isLineStart(blanks, 1)) {
            return std::nullopt;
        }
        skipBlanks(1 + blanks);
        ++container.itemCount;

        if (depth == 2 && !container.isObject) {
            if (auto entry = PlainEntry::match(p, end)) {
                if (entriesDepth != NONE && compactEntries != nullptr) {
                    compactEnd = entry->writeCompact(compactEnd);
                }
                p = entry->end();
                copiedUpTo = p;
                continue;
            }
        }
        if (container.isObject) {
            // Names are sorted and none repeats, as the writer writes them; a name with an
            // escape is left to the general reader, whose order is that of unescaped names.
            const char* nameEnd = *p == '"' ? findStringEnd(p + 1, end, false) : nullptr;
            if (nameEnd == nullptr) {
                return std::nullopt;
            }
            std::string_view name(p + 1, static_cast<std::size_t>(nameEnd - p - 1));
            if (container.itemCount > 1 && !json_writer::isNameBefore(container.lastName, name)) {
                return std::nullopt;
            }
            container.lastName = name;
            p = nameEnd + 1;
            if (end - p < 3 || p[0] != ':' || p[1] != ' ') {
                return std::nullopt;
            }
            ++p;
            skipBlanks(1);
            entriesNext = depth == 1 && name == ENTRIES;
        }

        if (entriesNext) {
            entriesNext = false;
            entriesDepth = depth;
            file.entriesBegin = static_cast<std::size_t>(p - begin);
            file.entriesIsArray = *p == '[';
            copiedUpTo = p;
        }
        if (*p == '{' || *p == '[') {
            // The general reader refuses the file.
            if (depth >= party_file::MAX_NESTING_DEPTH) {
                return std::nullopt;
            }
            if (depth == open.size()) {
                open.resize(2 * depth);
            }
            open[depth++] = OpenContainer{.isObject = *p == '{'};
            ++p;
            continue;
        }
        const char* valueEnd = *p == '"' ? findStringEnd(p + 1, end, true) : findScalarEnd(p, end);
        if (valueEnd == nullptr) {
            return std::nullopt;
        }
        p = *p == '"' ? valueEnd + 1 : valueEnd;
        valueEnded();
    }
    if (p != end || !entriesFound) {
        return std::nullopt;
    }
    file.compactEntriesSize = static_cast<std::size_t>(compactEnd - compactEntries);
    return file;
}

} // namespace app::own_form
