#include "source/app/own_form.hpp"

#include "source/app/json_writer.hpp"
#include "source/app/party_file.hpp"
#include "source/tests/nested_file.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace app::own_form {
namespace {

using party_file::NewEntry;

// The reader may read past the text's end, as it may in a buffer that the store has filled.
std::optional<OwnFormFile> readPadded(const std::string& text, std::string* compact = nullptr) {
    std::string padded = text;
    padded.reserve(text.size() + TEXT_PADDING);
    std::string output(text.size() + TEXT_PADDING, '\0');
    auto file = readOwnForm({padded.data(), padded.size()}, compact ? output.data() : nullptr);
    if (file && compact) {
        *compact = output.substr(0, file->compactEntriesSize);
    }
    return file;
}

// Files as the service writes them: new, after posts with every kind of escape, and after a
// post to a hand-edited file with other members and values of every kind.
std::vector<std::string> writtenFiles() {
    const NewEntry posted[] = {
        {"Ada", "Bringing cake"},
        {"a/b \"q\"", "back\\slash\nline\ttab\x01\x1F\x7F end"},
        {"caf\xC3\xA9", ""},
    };
    std::string handEdited = R"({"b": {"y": [1.5e3, -0, true, false, null], "x": {}},
        "entries": [7, [], {}, [[{"k": "v"}]], "loose"], "a": "\u00e9\/"})";
    return {
        party_file::newPartyFileText(),
        party_file::withEntriesAppended(party_file::newPartyFileText(), posted),
        party_file::withEntriesAppended(handEdited, std::span(posted, 1)),
    };
}

TEST(OwnFormTest, AcceptsEveryFileTheServiceWrites) {
    for (const auto& text : writtenFiles()) {
        SCOPED_TRACE(text);
        std::string compact;
        auto file = readPadded(text, &compact);
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(file->entriesIsArray);
        std::string entries =
            text.substr(file->entriesBegin, file->entriesEnd - file->entriesBegin);
        EXPECT_TRUE(entries.starts_with('[') && entries.ends_with(']')) << entries;
        // A blank before the root keeps the general reader from taking the shortcut.
        EXPECT_EQ(compact, party_file::entriesAsCompactJson(" " + text));
    }
}

// Guest entries as the service writes them are read as a whole, anything else member by member;
// whatever mixes the two, and wherever the entries stand, the compact form is the general
// reader's.
TEST(OwnFormTest, ReadsEntriesOfEveryShapeAsTheGeneralReaderDoes) {
    const std::string plain = R"({"comment":"c","name":"n"})";
    const std::string cases[] = {
        R"({"entries":[)" + plain + "]}",
        R"({"entries":[{"comment":"","name":""},)" + plain + "," + plain + "]}",
        // Texts longer than two blocks, escapes of every kind, bytes above 0x7F.
        R"({"entries":[{"comment":"Looking forward to it, with a comment of some length!",)"
        R"("name":"a\/b \"q\" \\ \n\t\u0001\u007f caf\u00e9"}]})",
        // Objects that begin like an entry and then differ, between and after entries.
        R"({"entries":[)" + plain + R"(,{"comment":"c","extra":1,"name":"n"},)" + plain +
            R"(,{"comment":"c"},{"name":"n"},{"comment":1,"name":"n"},{"comment":"c","name":null},)"
            R"({"comment":"c","name":{"x":"y"}},{"comment":"c","name":["n"]},)"
            R"({"comment":"c","name":"n","z":""},{},[],"s",)" +
            plain + "]}",
        // Entries in other members' arrays, and deeper down.
        R"({"a":[)" + plain + R"(],"entries":[[)" + plain + R"(],{"x":[)" + plain + R"(]}],"z":[)" +
            plain + "]}",
    };
    for (const auto& handWritten : cases) {
        // Rewritten by the general reader, which writes the service's own form.
        std::string text = party_file::withEntriesAppended(handWritten, {});
        SCOPED_TRACE(text);
        std::string compact;
        ASSERT_TRUE(readPadded(text, &compact).has_value());
        EXPECT_EQ(compact, party_file::entriesAsCompactJson(handWritten));
    }
}

// Every text cut short inside or between entries, and an entry with a byte the writer escapes
// or one blank too many, is refused.
TEST(OwnFormTest, RefusesEntriesCutShortOrNotAsWritten) {
    const NewEntry posted[] = {{"Ada", "Bringing cake"}, {"Grace", "Plus one"}};
    std::string text = party_file::withEntriesAppended(party_file::newPartyFileText(), posted);
    for (std::size_t size = 0; size < text.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(readPadded(text.substr(0, size)).has_value());
    }
    for (auto [written, changed] :
         {std::pair{"cake", "ca/e"}, std::pair{"cake", "ca\\e"}, std::pair{"Ada", "A\\u0041"},
          std::pair{"Ada", "A\\x"}, std::pair{"Plus", "Pl\x01s"}, std::pair{"Plus", "Pl\x7Fs"},
          std::pair{"\"name", " \"name"}, std::pair{"\n        }", "\n         }"}}) {
        std::string edited = text;
        edited.replace(edited.find(written), std::string_view(written).size(), changed);
        SCOPED_TRACE(edited);
        EXPECT_FALSE(readPadded(edited).has_value());
    }
}

TEST(OwnFormTest, FindsEntriesOfAnyKindAmongOtherMembers) {
    json_writer::JsonWriter writer(json_writer::JsonLayout::PRETTY);
    writer.beginObject();
    writer.name("a");
    writer.beginArray();
    writer.endArray();
    writer.name("entries");
    writer.beginObject();
    writer.name("k");
    writer.string("v");
    writer.endObject();
    writer.name("z");
    writer.literal("1");
    writer.endObject();
    std::string text(writer.text());

    std::string compact;
    auto file = readPadded(text, &compact);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->entriesIsArray);
    EXPECT_EQ(text.substr(file->entriesBegin, file->entriesEnd - file->entriesBegin),
              "{\n        \"k\": \"v\"\n    }");
    EXPECT_EQ(compact, R"({"k":"v"})");
}

TEST(OwnFormTest, TakesFilesAsDeepAsTheyMayNest) {
    EXPECT_TRUE(
        readPadded(test_support::prettyNestedFile(party_file::MAX_NESTING_DEPTH)).has_value());
    // The general reader refuses the deeper one.
    EXPECT_FALSE(
        readPadded(test_support::prettyNestedFile(party_file::MAX_NESTING_DEPTH + 1)).has_value());
}

// Texts that the writer would not write as they stand; each is left to the general reader,
// whether it accepts them (most) or not.
TEST(OwnFormTest, LeavesEverythingElseToTheGeneralReader) {
    const std::string cases[] = {
        "{\n    \"entries\": []\n}\n",                             // a line end after the root
        " {\n    \"entries\": []\n}",                              // a blank before it
        "\xEF\xBB\xBF{\n    \"entries\": []\n}",                   // a byte-order mark
        "{\n\t\"entries\": []\n}",                                 // indented by a tab
        "{\n   \"entries\": []\n}",                                // by three blanks
        "{\n    \"entries\" : []\n}",                              // a blank before the colon
        "{\n    \"entries\":[]\n}",                                // none after it
        "{\n    \"entries\": [ ]\n}",                              // a blank in an empty array
        "{\n    \"entries\": [\n    ]\n}",                         // an empty array over two lines
        "{\"entries\": []}",                                       // all on one line
        "{\n    \"entries\": [\n        1,\n    ]\n}",             // a trailing comma
        "{\n    \"entries\": [],\n    \"b\": 1\n}",                // members out of order
        "{\n    \"a\": 1,\n    \"a\": 2,\n    \"entries\": []\n}", // a repeated member
        "{\n    \"entries\": [],\n    \"x\\/y\": 1\n}",            // an escape in a name
        "{\n    \"entries\": [\n        \"\\u00e9\"\n    ]\n}",    // an escape not ours
        "{\n    \"entries\": [\n        \"\\u0041\"\n    ]\n}",
        "{\n    \"entries\": [\n        \"\\u001f\"\n    ]\n}", // lower-case digits
        "{\n    \"entries\": [\n        \"\\u000A\"\n    ]\n}", // ours is \n
        "{\n    \"entries\": [\n        \"a/b\"\n    ]\n}",     // a slash we escape
        "{\n    \"entries\": [\n        \"\x7F\"\n    ]\n}",
        "{\n    \"entries\": [\n        \"\\x\"\n    ]\n}", // no escape at all
        "{\n    \"entries\": [\n        \"open\n    ]\n}",  // not closed
        "{\n    \"entries\": [\n        01\n    ]\n}",      // not numbers
        "{\n    \"entries\": [\n        1.\n    ]\n}",
        "{\n    \"entries\": [\n        tru\n    ]\n}",
        "{\n    \"entries\": [\n        \"\xFF\"\n    ]\n}",  // not UTF-8
        "{\n    \"guests\": []\n}",                           // no "entries"
        "{\n    \"a\": {\n        \"entries\": []\n    }\n}", // only deeper down
        "{}",
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(readPadded(text).has_value());
    }
}

} // namespace
} // namespace app::own_form
