#include "source/app/party_file.hpp"

#include "source/app/json_writer.hpp"

#include <optional>
#include <simdjson.h>
#include <utility>

namespace app::party_file {

namespace ondemand = simdjson::ondemand;
using json_writer::JsonLayout;
using json_writer::JsonWriter;

JsonDocumentException::JsonDocumentException(std::string message, std::source_location location)
    : platform::Exception(std::move(message), nullptr, location) {}

namespace {

constexpr std::string_view ENTRIES = "entries";

// A parser keeps its buffers between documents, so each worker thread keeps one.
thread_local ondemand::parser threadParser;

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

// simdjson does not check the digits of a number whose raw text we keep, so check them here.
bool isJsonNumber(std::string_view token) {
    std::size_t i = 0;
    auto isDigitAt = [&](std::size_t at) {
        return at < token.size() && token[at] >= '0' && token[at] <= '9';
    };
    auto skipDigits = [&] {
        while (isDigitAt(i)) {
            ++i;
        }
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (!isDigitAt(i)) {
        return false;
    }
    if (token[i] == '0') {
        ++i;
    } else {
        skipDigits();
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!isDigitAt(i)) {
            return false;
        }
        skipDigits();
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (!isDigitAt(i)) {
            return false;
        }
        skipDigits();
    }
    return i == token.size();
}

// The raw token of a scalar as it stands in the file; simdjson hands it out with the blanks
// that follow it.
std::string_view checkedLiteral(std::string_view rawToken, ondemand::json_type type) {
    auto end = rawToken.find_last_not_of(" \t\n\r");
    std::string_view token = rawToken.substr(0, end == std::string_view::npos ? 0 : end + 1);
    bool valid = false;
    switch (type) {
    case ondemand::json_type::number:
        valid = isJsonNumber(token);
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

void copyValue(ondemand::value value, JsonWriter& writer);

void copyArray(ondemand::array array, JsonWriter& writer) {
    for (auto element : array) {
        copyValue(take(std::move(element)), writer);
    }
}

void copyValue(ondemand::value value, JsonWriter& writer) {
    auto type = take(value.type());
    switch (type) {
    case ondemand::json_type::object:
        writer.beginObject();
        for (auto field : take(value.get_object())) {
            auto member = take(std::move(field));
            writer.name(take(member.unescaped_key()));
            copyValue(member.value(), writer);
        }
        writer.endObject();
        return;
    case ondemand::json_type::array:
        writer.beginArray();
        copyArray(take(value.get_array()), writer);
        writer.endArray();
        return;
    case ondemand::json_type::string:
        writer.string(take(value.get_string()));
        return;
    default:
        writer.literal(checkedLiteral(value.raw_json_token(), type));
        return;
    }
}

// Parses the whole text and hands each member of the root object to onMember, in file order.
template <typename OnMember>
void forEachRootMember(const std::string& fileText, OnMember&& onMember) {
    simdjson::padded_string copy;
    simdjson::padded_string_view text(fileText.data(), fileText.size(), fileText.capacity());
    if (text.padding() < simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(fileText);
        text = copy;
    }
    auto document = take(threadParser.iterate(text));
    if (take(document.type()) != ondemand::json_type::object) {
        throw JsonDocumentException("The party file's root value is not an object.");
    }
    for (auto field : take(document.get_object())) {
        auto member = take(std::move(field));
        auto memberName = take(member.unescaped_key());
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
    std::optional<std::string> entries;
    forEachRootMember(fileText, [&](std::string_view memberName, ondemand::value value) {
        // Every member is written, so that a malformed file fails wherever the fault is; of a
        // name given twice the last member stands, as when the file is rewritten.
        bool isEntries = memberName == ENTRIES;
        JsonWriter writer(JsonLayout::COMPACT, isEntries ? fileText.size() : 0);
        copyValue(value, writer);
        if (isEntries) {
            entries = writer.takeText();
        }
    });
    if (!entries) {
        throw platform::RangeError();
    }
    return std::move(*entries);
}

std::string withEntriesAppended(const std::string& fileText, std::span<const NewEntry> entries) {
    std::size_t added = 0;
    for (const auto& entry : entries) {
        added += entry.name.size() + entry.comment.size() + 128;
    }
    JsonWriter writer(JsonLayout::PRETTY, fileText.size() + added);
    std::optional<bool> entriesIsArray;
    writer.beginObject();
    forEachRootMember(fileText, [&](std::string_view memberName, ondemand::value value) {
        writer.name(memberName);
        bool isEntries = memberName == ENTRIES;
        if (isEntries && take(value.type()) == ondemand::json_type::array) {
            writer.beginArray();
            copyArray(take(value.get_array()), writer);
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
        copyValue(value, writer);
    });
    writer.endObject();
    if (!entriesIsArray) {
        throw platform::RangeError();
    }
    if (!*entriesIsArray) {
        throw JsonDocumentException("The member \"entries\" of the party file is not an array.");
    }
    return writer.takeText();
}

} // namespace app::party_file
