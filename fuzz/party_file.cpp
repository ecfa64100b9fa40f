// The party-file reader and the service's JSON writer, round trip: what a GET reads from a
// hand-edited file, and what a POST writes back.
//
// Input: the content of a party file.
//
// Besides the sanitizers: a file is read the same whether it is parsed in place or copied
// first; the reader accepts exactly the files that simdjson's validating DOM parser takes for
// a JSON object with a member "entries" (leaving out texts the DOM parser refuses only for
// its own limits: numbers out of its range, nesting past 512 levels); a file that is refused
// by the reader is refused by the rewrite too; what the rewrite writes is valid JSON; a file whose
// entries can be read and rewritten gives, read again, the same entries, and its rewrite is a
// fixed point; entries appended by a rewrite read back at the end of the entries, as the
// writer writes them. And the two readers agree: whenever the one-pass reader takes a text
// (the input, or what a rewrite wrote) for the service's own form, the general reader, given
// the same text behind a blank that the one-pass form does not allow, reads the same entries
// and rewrites it, with or without entries appended, into the same file; the input is also
// tried laid out as the pretty form, members, escapes and numbers as they stand.

#include "source/app/party_file.hpp"

#include "fuzz/harness.hpp"
#include "fuzz/written_json.hpp"
#include "platform/exception.hpp"
#include "source/app/own_form.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <simdjson.h>
#include <span>
#include <string>
#include <string_view>

namespace {

using app::json_writer::JsonLayout;
using app::party_file::entriesAsCompactJson;
using app::party_file::JsonDocumentException;
using app::party_file::NewEntry;
using app::party_file::withEntriesAppended;

// Entries whose texts need every kind of escape, and bytes of 0x80 and above.
constexpr std::array<NewEntry, 2> ADDED{
    NewEntry{.name = "Ada \"/\\\x01\x1f\x7f", .comment = "caf\xc3\xa9\n\t\b\f\r"},
    NewEntry{.name = "", .comment = ""},
};

/// The outcome of a read or a rewrite: the text, or the kind of refusal.
struct Outcome {
    std::optional<std::string> text;
    // "document" (JsonDocumentException) or "range" (no "entries")
    std::string refusal;

    bool accepted() const { return text.has_value(); }
};

template <typename Read>
Outcome attempt(Read read) {
    try {
        return {read(), {}};
    } catch (const JsonDocumentException&) {
        return {std::nullopt, "document"};
    } catch (const platform::RangeError&) {
        return {std::nullopt, "range"};
    }
}

Outcome readEntries(const std::string& fileText) {
    return attempt([&] { return entriesAsCompactJson(fileText); });
}

Outcome rewrite(const std::string& fileText, std::span<const NewEntry> added) {
    return attempt([&] { return withEntriesAppended(fileText, added); });
}

// The comparison leaves out files nested deeper than this, well below any bound the reader may
// set on the nesting of its own.
constexpr std::size_t DOM_MAX_DEPTH = 512;

/// Whether simdjson's DOM parser, which validates the whole text before handing out anything,
/// takes `text` for an object with a member "entries"; nothing when it refuses the text only
/// for a limit of its own.
std::optional<bool> domSeesEntries(std::string_view text) {
    simdjson::dom::parser parser;
    if (parser.allocate(std::max<std::size_t>(text.size(), 64), DOM_MAX_DEPTH)) {
        return std::nullopt;
    }
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    simdjson::error_code error = parser.parse(padded).get(root);
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE ||
        error == simdjson::DEPTH_ERROR) {
        return std::nullopt;
    }
    if (error) {
        return false;
    }
    simdjson::dom::object object;
    return !root.get_object().get(object) && !object["entries"].error();
}

/// The file's text in a string whose capacity leaves room behind it, as the store reads files,
/// so that the reader parses it in place.
std::string withRoomBehind(std::string_view text) {
    std::string roomy;
    roomy.reserve(text.size() + 256);
    roomy.assign(text);
    return roomy;
}

/// The compact entries `entries` with ADDED after them.
std::string withAddedEntries(const std::string& entries) {
    std::string expected = entries.substr(0, entries.size() - 1);
    for (const NewEntry& entry : ADDED) {
        if (expected.size() > 1) {
            expected += ',';
        }
        expected += fuzz::writtenObject(JsonLayout::COMPACT,
                                        {{"name", entry.name}, {"comment", entry.comment}});
    }
    return expected + "]";
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// `text` laid out as the writer lays out its pretty form, token by token, but with its members
/// in their order, repeated names, escapes and numbers as they stand: the near misses of the own
/// form that a fuzzer would hardly find by itself (members out of order, a name given twice,
/// an escape of another spelling), which the one-pass reader must refuse or read as the general
/// reader does. Whatever is not JSON stays as broken as it was.
std::string inPrettyLayout(std::string_view text) {
    std::string out;
    std::size_t depth = 0;
    auto lineStart = [&] {
        out += '\n';
        out.append(4 * depth, ' ');
    };
    // The position of the next byte that is not a blank, from `at` on.
    auto nextToken = [&](std::size_t at) {
        while (at < text.size() && isJsonBlank(text[at])) {
            ++at;
        }
        return at;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (isJsonBlank(c)) {
            continue;
        }
        if (c == '"') {
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            out.append(text.substr(at, end + 1 - at));
            at = end;
        } else if (c == '{' || c == '[') {
            out += c;
            std::size_t next = nextToken(at + 1);
            if (next < text.size() && text[next] == (c == '{' ? '}' : ']')) {
                out += text[next];
                at = next;
                continue;
            }
            ++depth;
            lineStart();
        } else if (c == '}' || c == ']') {
            depth = depth > 0 ? depth - 1 : 0;
            lineStart();
            out += c;
        } else if (c == ',') {
            out += c;
            lineStart();
        } else if (c == ':') {
            out += ": ";
        } else {
            out += c;
        }
    }
    return out;
}

/// The general reader's answers for `text` against the one-pass reader's, for a text that the
/// one-pass reader takes for the service's own form. Each reader decides alone whether a text
/// is its own, so without this nothing would ever run both on one text: a fault in either path
/// would pass every other check.
void compareReaders(const std::string& text) {
    std::string ownForm = withRoomBehind(text);
    if (!app::own_form::readOwnForm(ownForm, nullptr)) {
        return;
    }
    // A blank before the root is valid JSON but not the writer's form.
    std::string general = withRoomBehind(" " + text);
    fuzz::expect(!app::own_form::readOwnForm(general, nullptr),
                 "a blank before the root misses the own form");

    Outcome ownEntries = readEntries(ownForm);
    Outcome generalEntries = readEntries(general);
    fuzz::expect(ownEntries.accepted(), "a file in the own form is read");
    fuzz::expect(generalEntries.text == ownEntries.text,
                 "both readers read the same entries from a file in the own form");
    for (std::span<const NewEntry> added :
         {std::span<const NewEntry>(), std::span<const NewEntry>(ADDED)}) {
        Outcome ownRewrite = rewrite(ownForm, added);
        Outcome generalRewrite = rewrite(general, added);
        fuzz::expect(ownRewrite.text == generalRewrite.text &&
                         ownRewrite.refusal == generalRewrite.refusal,
                     "both readers rewrite a file in the own form into the same file");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tight(fuzz::inputText(data, size));
    tight.shrink_to_fit();
    std::string roomy = withRoomBehind(tight);

    compareReaders(tight);
    compareReaders(inPrettyLayout(tight));

    Outcome entries = readEntries(tight);
    Outcome inPlace = readEntries(roomy);
    fuzz::expect(entries.text == inPlace.text && entries.refusal == inPlace.refusal,
                 "a file reads the same parsed in place or copied");

    if (std::optional<bool> valid = domSeesEntries(tight)) {
        fuzz::expect(entries.accepted() == *valid,
                     "the reader accepts exactly the JSON objects that have entries");
    }

    Outcome rewritten = rewrite(roomy, {});
    if (rewritten.accepted()) {
        fuzz::expect(domSeesEntries(*rewritten.text).value_or(true), "a rewrite is valid JSON");
    }
    if (!entries.accepted()) {
        fuzz::expect(!rewritten.accepted(), "a file the reader refuses is not rewritten");
        return 0;
    }
    if (!rewritten.accepted()) {
        // Only a file whose "entries" is no array can be read but not appended to.
        fuzz::expect(rewritten.refusal == "document" && !entries.text->starts_with("["),
                     "a readable file is rewritten unless its entries are no array");
        return 0;
    }
    compareReaders(*rewritten.text);
    Outcome reread = readEntries(withRoomBehind(*rewritten.text));
    fuzz::expect(reread.text == entries.text, "a rewritten file reads the same entries");
    Outcome again = rewrite(withRoomBehind(*rewritten.text), {});
    fuzz::expect(again.text == rewritten.text, "rewriting a rewritten file changes nothing");

    Outcome appended = rewrite(roomy, ADDED);
    fuzz::expect(appended.accepted(), "a file that can be rewritten can be appended to");
    compareReaders(*appended.text);
    Outcome appendedEntries = readEntries(withRoomBehind(*appended.text));
    fuzz::expect(appendedEntries.text == withAddedEntries(*entries.text),
                 "appended entries read back at the end, as written");
    return 0;
}
