// The content of a party file: one JSON object whose member "entries" is an array of
// {"comment": ..., "name": ...} objects. Files are parsed with simdjson and written in the pretty
// form of app::json_writer; members other than "entries", and entries of other shapes, which a
// hand-edited file may hold, are carried along. Numbers, true, false and null are written back
// exactly as they stand in the file; strings are written with the writer's escapes. A file that
// is exactly in the writer's pretty form, as every file the service writes is, is read by the
// one pass of app::own_form instead, with the same result.
//
// Every function here works on text in memory and touches no file. All may be called from
// several threads at once; each thread parses with a parser of its own, which it keeps between
// files unless a file made it grow past kept_buffer::MAX_KEPT_BUFFER_BYTES.
#pragma once

#include "platform/exception.hpp"
#include "platform/source_location.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace app::party_file {

// How deeply a party file may nest objects and arrays, the root object counting as the first
// level. A deeper file is refused like a malformed one: its values are copied level by level,
// and each level also adds four blanks to every line below it when the file is rewritten, so
// a small hand-edited file nested without limit would cost a huge rewrite (8,000 levels in
// 48 KB become 256 MB).
inline constexpr std::size_t MAX_NESTING_DEPTH = 1000;

// Bytes past the end of a text that the parser may read (whatever they hold); a text followed
// by this many readable bytes is parsed where it stands, any other is copied first.
inline constexpr std::size_t TEXT_PADDING = 64;

// A party file's text, and how many bytes from its start may be read: at least its size.
struct FileText {
    std::string_view text;
    std::size_t readableBytes;
};

// The file text is not UTF-8, not one well-formed JSON document, or its root value is not an
// object; or "entries" is not an array where one must be appended to.
class JsonDocumentException : public platform::Exception {
public:
    explicit JsonDocumentException(std::string message,
                                   std::source_location location = std::source_location::current());
};

// The pretty text of a party without entries: {"entries": []}.
std::string newPartyFileText();

// The value of the root member "entries", whatever kind of value it is, in the compact form.
// Throws JsonDocumentException for a text that is not a JSON object or nests deeper than
// MAX_NESTING_DEPTH, and platform::RangeError (an error-kind failure) when the object has no
// member "entries". A text whose capacity leaves TEXT_PADDING bytes beyond its size is parsed
// in place; any other is copied first.
std::string entriesAsCompactJson(const std::string& fileText);

// The same, written into `storage` as a JsonWriter writes into storage of its caller's; the
// result is the text at its start.
std::string_view entriesAsCompactJson(FileText file, std::string& storage);

// One entry to add, as it is stored.
struct NewEntry {
    std::string_view name;
    std::string_view comment;
};

// The whole file in the pretty form with `entries` added, in their order, at the end of
// "entries". Fails like entriesAsCompactJson, and with JsonDocumentException when "entries" is
// not an array.
std::string withEntriesAppended(const std::string& fileText, std::span<const NewEntry> entries);

// The same, written into `storage` like entriesAsCompactJson's.
std::string_view withEntriesAppended(FileText file, std::span<const NewEntry> entries,
                                     std::string& storage);

} // namespace app::party_file
