#include "source/app/party_file.hpp"

#include "platform/byte_scan.hpp"
#include "source/app/json_number.hpp"
#include "source/app/json_writer.hpp"
#include "source/app/kept_buffer.hpp"
#include "source/app/own_form.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <simdjson.h>
#include <utility>
#include <vector>

namespace app::party_file {

namespace byte_scan = platform::byte_scan;

namespace ondemand = simdjson::ondemand;
using json_writer::JsonLayout;
using json_writer::JsonWriter;

JsonDocumentException::JsonDocumentException(std::string message, std::source_location location)
    : platform::Exception(std::move(message), nullptr, location) {}

namespace {

constexpr std::string_view ENTRIES = "entries";

static_assert(TEXT_PADDING >= simdjson::SIMDJSON_PADDING && TEXT_PADDING >= own_form::TEXT_PADDING);

// A parser keeps its buffers between documents, so each worker thread keeps one.
thread_local ondemand::parser threadParser;
// Where this thread unescapes the string values that hold escapes.
thread_local std::string threadScratch;

[[noreturn]] void failMalformed(std::string_view problem) {
    throw JsonDocumentException("The party file is not a well-formed JSON document: " +
                                std::string(problem));
}

template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
    T value;
    if (auto error = std::move(result).get(value)) {
        failMalformed(simdjson::error_message(error));
    }
    return value;
}

// The raw token of a scalar as it stands in the file; simdjson hands it out with the blanks
// that follow it.
std::string_view checkedLiteral(std::string_view rawToken, ondemand::json_type type) {
    auto end = rawToken.find_last_not_of(" \t\n\r");
    std::string_view token = rawToken.substr(0, end == std::string_view::npos ? 0 : end + 1);
    bool valid = false;
    switch (type) {
    case ondemand::json_type::number:
        valid = json_number::isJsonNumber(token);
        break;
    case ondemand::json_type::boolean:
        valid = token == "true" || token == "false";
        break;
    case ondemand::json_type::null:
        valid = token == "null";
        break;
    default:
        break;
    }
    if (!valid) {
        failMalformed("invalid value " + std::string(token));
    }
    return token;
}

// Whether the string whose bytes begin at `body`, just after its opening quote, holds no
// escape; then its bytes up to the closing quote are its value as they stand, and `plain`
// receives them. The parse has checked that the string is closed, so the scan ends; it may read
// up to a block past the closing quote, which the parser's padding covers.
bool isPlainString(const char* body, std::string_view& plain) {
    for (std::size_t at = 0;; at += byte_scan::BLOCK_BYTES) {
        byte_scan::Block block = byte_scan::load(body + at);
        byte_scan::Marks marks =
            byte_scan::marksOf(byte_scan::equalTo(block, '"') | byte_scan::equalTo(block, '\\'));
        if (marks == 0) {
            continue;
        }
        std::size_t end = at + byte_scan::firstMarkedByte(marks);
        if (body[end] != '"') {
            return false;
        }
        plain = std::string_view(body, end);
        return true;
    }
}

// The bytes of the string at `body` up to its closing quote, escapes as they stand.
std::size_t escapedLength(const char* body) {
    std::size_t length = 0;
    while (body[length] != '"') {
        length += body[length] == '\\' ? 2 : 1;
    }
    return length;
}

// Copies the values of one parsed file into a writer. Strings without escapes, nearly all of
// them, go straight from the file's text to the writer; only strings with escapes are
// unescaped first, by the parser's own unescaping. Objects and arrays are walked with a stack
// of their own rather than by recursion, so that no file can exhaust a thread's stack, and no
// deeper than MAX_NESTING_DEPTH.
class ValueCopier {
public:
    explicit ValueCopier(JsonWriter& writer)
        : writer(writer) {
        open.reserve(INITIAL_OPEN_CONTAINERS);
    }

    // Copies `value`, which stands at nesting level `level` of the file (the root object's
    // members are at level 2).
    void copy(ondemand::value value, std::size_t level) {
        if (!begin(value, level)) {
            return;
        }
        while (!open.empty()) {
            OpenContainer& innermost = open.back();
            std::size_t childLevel = level + open.size();
            bool childOpened = false;
            if (innermost.isObject) {
                if (!(innermost.member != innermost.membersEnd)) {
                    writer.endObject();
                    close();
                    continue;
                }
                auto field = take(*innermost.member);
                writer.name(keyOf(field));
                childOpened = begin(field.value(), childLevel);
            } else {
                if (!(innermost.element != innermost.elementsEnd)) {
                    writer.endArray();
                    close();
                    continue;
                }
                childOpened = begin(take(*innermost.element), childLevel);
            }
            // An opened child moves its parent on once it is closed; the parser reads the
            // child's content before the parent's next item.
            if (!childOpened) {
                moveOn(open.back());
            }
        }
    }

    // The member's name; one without escapes is a view of the file's text.
    static std::string_view keyOf(ondemand::field& field) {
        std::string_view plain;
        if (isPlainString(field.key().raw(), plain)) {
            return plain;
        }
        return take(field.unescaped_key());
    }

private:
    static constexpr std::size_t INITIAL_OPEN_CONTAINERS = 16;

    // One open object or array with the position of its next member or element.
    struct OpenContainer {
        bool isObject;
        simdjson::simdjson_result<ondemand::object_iterator> member{}, membersEnd{};
        simdjson::simdjson_result<ondemand::array_iterator> element{}, elementsEnd{};
    };

    // Writes a scalar and returns false, or opens a container and returns true.
    bool begin(ondemand::value value, std::size_t level) {
        auto type = take(value.type());
        switch (type) {
        case ondemand::json_type::object: {
            refuseDeeperThanAllowed(level);
            auto object = take(value.get_object());
            writer.beginObject();
            open.push_back(
                {.isObject = true, .member = object.begin(), .membersEnd = object.end()});
            return true;
        }
        case ondemand::json_type::array: {
            refuseDeeperThanAllowed(level);
            auto array = take(value.get_array());
            writer.beginArray();
            open.push_back(
                {.isObject = false, .element = array.begin(), .elementsEnd = array.end()});
            return true;
        }
        case ondemand::json_type::string:
            writer.string(stringOf(value));
            return false;
        default:
            writer.literal(checkedLiteral(value.raw_json_token(), type));
            return false;
        }
    }

    void close() {
        open.pop_back();
        if (!open.empty()) {
            moveOn(open.back());
        }
    }

    static void moveOn(OpenContainer& container) {
        if (container.isObject) {
            ++container.member;
        } else {
            ++container.element;
        }
    }

    static void refuseDeeperThanAllowed(std::size_t level) {
        if (level > MAX_NESTING_DEPTH) {
            throw JsonDocumentException("The party file nests objects and arrays deeper than " +
                                        std::to_string(MAX_NESTING_DEPTH) + " levels.");
        }
    }

    // A string value; one with escapes is unescaped into this thread's scratch buffer, where it
    // stays until the next one.
    static std::string_view stringOf(ondemand::value& value) {
        auto raw = take(value.get_raw_json_string());
        std::string_view plain;
        if (isPlainString(raw.raw(), plain)) {
            return plain;
        }
        // The unescaped text is never longer than the escaped one; the parser's unescaping may
        // write up to its padding beyond the text.
        std::size_t needed = escapedLength(raw.raw()) + simdjson::SIMDJSON_PADDING;
        if (threadScratch.size() < needed) {
            threadScratch.resize(needed);
        }
        auto* destination = reinterpret_cast<std::uint8_t*>(threadScratch.data());
        return take(threadParser.unescape(raw, destination));
    }

    JsonWriter& writer;
    std::vector<OpenContainer> open;
};

// Gives back the memory of this thread's parser and scratch buffer when a large file made them
// grow past what a thread keeps, on every way out of a parse. Member names that needed
// unescaping live in the parser's memory, so the scope must outlive every writer they are
// given to.
class ParseScope {
public:
    ParseScope() = default;
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;
    ~ParseScope() {
        if (threadParser.capacity() > kept_buffer::MAX_KEPT_BUFFER_BYTES) {
            threadParser = ondemand::parser();
        }
    }

private:
    kept_buffer::BufferLoan scratch{threadScratch};
};

// A file's text where the readers may read past its end: in place when it is padded, else in a
// copy. Member names are views of it, so it must outlive every writer they are given to.
class PaddedInput {
public:
    explicit PaddedInput(FileText file)
        : text(file.text.data(), file.text.size(), file.readableBytes) {
        if (text.padding() < simdjson::SIMDJSON_PADDING) {
            copy = simdjson::padded_string(file.text);
            text = copy;
        }
    }
    PaddedInput(const PaddedInput&) = delete;
    PaddedInput& operator=(const PaddedInput&) = delete;

    simdjson::padded_string_view view() const { return text; }
    std::string_view textView() const { return {text.data(), text.size()}; }

private:
    simdjson::padded_string copy;
    simdjson::padded_string_view text;
};

// Parses the whole text and hands each member of the root object to onMember, in file order.
template <typename OnMember>
void forEachRootMember(const PaddedInput& input, OnMember&& onMember) {
    auto document = take(threadParser.iterate(input.view()));
    if (take(document.type()) != ondemand::json_type::object) {
        throw JsonDocumentException("The party file's root value is not an object.");
    }
    for (auto field : take(document.get_object())) {
        auto member = take(std::move(field));
        auto memberName = ValueCopier::keyOf(member);
        onMember(memberName, member.value());
    }
    // Past the root object the position is out of bounds unless something follows it.
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS) {
        failMalformed("content after the root object");
    }
}

void writeEntry(JsonWriter& writer, const NewEntry& entry) {
    writer.beginObject();
    writer.name("comment");
    writer.string(entry.comment);
    writer.name("name");
    writer.string(entry.name);
    writer.endObject();
}

// The pretty text of a file in the service's own form with `entries` added: the file's text as
// it stands, with the new entries' lines inserted where "entries" ends, exactly as the writer
// writes them at that level.
std::string_view appendedToOwnForm(std::string_view fileText, const own_form::OwnFormFile& file,
                                   std::span<const NewEntry> entries, std::string& storage) {
    if (entries.empty()) {
        storage.assign(fileText);
        return storage;
    }
    // The writer's own lines for the new entries, from their party of their own: from after
    // its "[" up to the line that closes the array, which stands at the same level.
    JsonWriter newEntries(JsonLayout::PRETTY);
    newEntries.beginObject();
    newEntries.name(ENTRIES);
    newEntries.beginArray();
    for (const auto& entry : entries) {
        writeEntry(newEntries, entry);
    }
    newEntries.endArray();
    newEntries.endObject();
    constexpr std::string_view ARRAY_CLOSING_LINE = "\n    ]";
    std::string_view written = newEntries.text();
    std::size_t linesBegin = written.find('[') + 1;
    std::string_view lines =
        written.substr(linesBegin, written.rfind(ARRAY_CLOSING_LINE) - linesBegin);

    // An empty array "[]" opens up around the lines; a full one takes them after a comma,
    // before its closing line.
    bool isEmpty = file.entriesEnd - file.entriesBegin == 2;
    std::size_t insertAt =
        isEmpty ? file.entriesBegin + 1 : file.entriesEnd - ARRAY_CLOSING_LINE.size();
    std::string_view before = fileText.substr(0, insertAt);
    std::string_view after = fileText.substr(isEmpty ? file.entriesEnd - 1 : insertAt);
    std::string_view separator = isEmpty ? std::string_view() : std::string_view(",");
    std::string_view closing =
        isEmpty ? ARRAY_CLOSING_LINE.substr(0, ARRAY_CLOSING_LINE.size() - 1) : std::string_view();
    std::size_t size =
        before.size() + separator.size() + lines.size() + closing.size() + after.size();
    if (storage.size() < size) {
        storage.resize(size);
    }
    char* out = storage.data();
    for (std::string_view piece : {before, separator, lines, closing, after}) {
        if (!piece.empty()) {
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        }
    }
    return {storage.data(), size};
}

// The text of a call with storage of its own, moved out of that storage.
std::string ownText(std::string_view text, std::string& storage) {
    storage.resize(text.size());
    return std::move(storage);
}

} // namespace

std::string newPartyFileText() {
    JsonWriter writer(JsonLayout::PRETTY);
    writer.beginObject();
    writer.name(ENTRIES);
    writer.beginArray();
    writer.endArray();
    writer.endObject();
    return writer.takeText();
}

std::string entriesAsCompactJson(const std::string& fileText) {
    std::string storage;
    return ownText(entriesAsCompactJson(FileText{fileText, fileText.capacity()}, storage), storage);
}

std::string_view entriesAsCompactJson(FileText file, std::string& storage) {
    PaddedInput input(file);
    // The compact form of "entries" is never longer than the file.
    if (storage.size() < file.text.size() + own_form::TEXT_PADDING) {
        storage.resize(file.text.size() + own_form::TEXT_PADDING);
    }
    if (auto ownForm = own_form::readOwnForm(input.textView(), storage.data())) {
        return {storage.data(), ownForm->compactEntriesSize};
    }
    std::optional<std::string_view> entries;
    ParseScope parse;
    forEachRootMember(input, [&](std::string_view memberName, ondemand::value value) {
        // Every member is written, so that a malformed file fails wherever the fault is; of a
        // name given twice the last member stands, as when the file is rewritten.
        if (memberName != ENTRIES) {
            JsonWriter writer(JsonLayout::COMPACT);
            ValueCopier(writer).copy(value, 2);
            return;
        }
        // The compact form of a file of our own is about as long as the file.
        storage.reserve(file.text.size());
        JsonWriter writer(JsonLayout::COMPACT, storage);
        ValueCopier(writer).copy(value, 2);
        entries = writer.text();
    });
    if (!entries) {
        throw platform::RangeError();
    }
    return *entries;
}

std::string withEntriesAppended(const std::string& fileText, std::span<const NewEntry> entries) {
    std::string storage;
    return ownText(withEntriesAppended(FileText{fileText, fileText.capacity()}, entries, storage),
                   storage);
}

std::string_view withEntriesAppended(FileText file, std::span<const NewEntry> entries,
                                     std::string& storage) {
    PaddedInput input(file);
    if (auto ownForm = own_form::readOwnForm(input.textView(), nullptr);
        ownForm && ownForm->entriesIsArray) {
        return appendedToOwnForm(input.textView(), *ownForm, entries, storage);
    }
    std::size_t added = 0;
    for (const auto& entry : entries) {
        added += entry.name.size() + entry.comment.size() + 128;
    }
    ParseScope parse;
    storage.reserve(file.text.size() + added);
    JsonWriter writer(JsonLayout::PRETTY, storage);
    ValueCopier copier(writer);
    std::optional<bool> entriesIsArray;
    writer.beginObject();
    forEachRootMember(input, [&](std::string_view memberName, ondemand::value value) {
        writer.name(memberName);
        bool isEntries = memberName == ENTRIES;
        if (isEntries && take(value.type()) == ondemand::json_type::array) {
            writer.beginArray();
            for (auto element : take(value.get_array())) {
                copier.copy(take(std::move(element)), 3);
            }
            for (const auto& entry : entries) {
                writeEntry(writer, entry);
            }
            writer.endArray();
            entriesIsArray = true;
            return;
        }
        // Of a name given twice the last member stands, so only the last "entries" counts.
        if (isEntries) {
            entriesIsArray = false;
        }
        copier.copy(value, 2);
    });
    writer.endObject();
    if (!entriesIsArray) {
        throw platform::RangeError();
    }
    if (!*entriesIsArray) {
        throw JsonDocumentException("The member \"entries\" of the party file is not an array.");
    }
    return writer.text();
}

} // namespace app::party_file
