// The content of a party file: one JSON object whose member "entries" is an array of
// {"comment": ..., "name": ...} objects. Files are parsed with simdjson and written in the pretty
// form of app::json_writer; members other than "entries", and entries of other shapes, which a
// hand-edited file may hold, are carried along. Numbers, true, false and null are written back
// exactly as they stand in the file; strings are written with the writer's escapes.
//
// Every function here works on text in memory and touches no file. All may be called from
// several threads at once; each thread parses with a parser of its own.
#pragma once

#include "platform/exception.hpp"
#include "platform/source_location.hpp"

#include <span>
#include <string>
#include <string_view>

namespace app::party_file {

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
// Throws JsonDocumentException for a text that is not a JSON object, and platform::RangeError
// (an error-kind failure) when the object has no member "entries". A text whose capacity leaves
// 64 bytes beyond its size is parsed in place; any other is copied first.
std::string entriesAsCompactJson(const std::string& fileText);

// One entry to add, as it is stored.
struct NewEntry {
    std::string_view name;
    std::string_view comment;
};

// The whole file in the pretty form with `entries` added, in their order, at the end of
// "entries". Fails like entriesAsCompactJson, and with JsonDocumentException when "entries" is
// not an array.
std::string withEntriesAppended(const std::string& fileText, std::span<const NewEntry> entries);

} // namespace app::party_file
