/*
 * Checks the text a JsonWriter yields for given sequences of calls: string escapes, the compact
 * and pretty layouts, member order, repeated names and the refusal of calls out of place. The
 * tests drive a writer from outside as a producer would, opening a container, giving each object
 * member's name before its value, closing in reverse order, then comparing the text with a
 * literal. Writers share no state between tests; only the storage test hands one string to two
 * writers in turn.
 */
#include "source/app/json_writer.hpp"

#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace app::json_writer {
namespace {

// A lone string is a whole document, so no container is needed around it; the result includes the
// surrounding quotes. A fresh writer per call keeps one case from affecting the next.
std::string written(std::string_view text) {
    JsonWriter writer(JsonLayout::COMPACT);
    writer.string(text);
    return writer.takeText();
}

TEST(JsonWriterTest, EscapesEachByteClass) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The NUL case gives its length, as a plain literal would end at the NUL and test the empty
    // string. The literal with 0x7F is split because a hex escape takes in every hex digit after
    // it, here the "f". In that case "/" is byte 7 and 0x7F byte 15, the last bytes of the first
    // two eight-byte words; in the final case 0x01 is byte 16, the first of the third.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"http://x/y", R"("http:\/\/x\/y")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x1F", R"("\u001F")"},
        {"\x0B", R"("\u000B")"},
        {"\x7F", R"("\u007F")"},
        // Bytes of 0x80 and above pass unchanged, valid UTF-8 or not.
        {"caf\xC3\xA9 \xFF\x80", "\"caf\xC3\xA9 \xFF\x80\""},
        {"x\ny/z\"", R"("x\ny\/z\"")"},
        // Long enough for the word-at-a-time scan, with escapes at either end of a word.
        {"0123456/89abcde\x7F"
         "fghijklmn",
         R"("0123456\/89abcde\u007Ffghijklmn")"},
        {"/0123456789abcdef\"", R"("\/0123456789abcdef\"")"},
        {"0123456789abcdef\x01", R"("0123456789abcdef\u0001")"},
    };
    for (const auto& c : cases) {
        // Traces the expected form, as the input may hold control bytes that a log would not show.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(written(c.input), c.expected);
    }
}

// Strings are escaped by runs of plain bytes, a block at a time: an escape at every position
// around the block boundaries, in strings shorter and longer than a block, gives what the
// escapes of its bytes one by one give.
TEST(JsonWriterTest, EscapesByRunsAsByBytes) {
    // The last pair maps to itself: 0xE9 is negative where char is signed, so a signed comparison
    // against the control range would wrongly escape it.
    const std::pair<char, std::string> escapes[] = {
        {'"', "\\\""},       {'\\', "\\\\"},      {'/', "\\/"},     {'\n', "\\n"},
        {'\x01', "\\u0001"}, {'\x7F', "\\u007F"}, {'\xE9', "\xE9"},
    };
    // Lengths 1 to 40 have 820 positions in all, and with seven bytes each that makes 5,740
    // strings.
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& [byte, escaped] : escapes) {
                std::string text(length, 'a');
                text[at] = byte;
                // For length 3, position 1 and "/", this gives a\/a, to which the assertion adds
                // the quotes.
                std::string expected =
                    std::string(at, 'a') + escaped + std::string(length - at - 1, 'a');
                // Asserts rather than expects, so a broken scan stops at the first length and
                // position instead of reporting thousands.
                ASSERT_EQ(written(text), "\"" + expected + "\"") << length << " " << at;
            }
        }
    }
}

TEST(JsonWriterTest, WritesIntoStorageOfTheCallersAndKeepsItsAllocation) {
    std::string storage;
    {
        // The block ends this writer before the next one takes the same storage. Its text of 1,002
        // bytes makes the storage large enough that the short text later needs no growth.
        JsonWriter writer(JsonLayout::COMPACT, storage);
        writer.string(std::string(1000, 'x'));
        EXPECT_EQ(writer.text(), "\"" + std::string(1000, 'x') + "\"");
    }
    const char* allocation = storage.data();
    JsonWriter writer(JsonLayout::COMPACT, storage);
    writer.beginArray();
    writer.literal("1");
    writer.endArray();
    EXPECT_EQ(writer.text(), "[1]");
    EXPECT_EQ(storage.data(), allocation);
    // Only the first three characters are compared, since the storage may be longer than the text
    // at its start.
    EXPECT_EQ(storage.substr(0, 3), "[1]");
}

// The file form of a party with one entry, as the service writes it.
void writeOneEntryParty(JsonWriter& writer) {
    // Names are given in byte order already, so the layout test does not depend on sorting.
    writer.beginObject();
    writer.name("entries");
    writer.beginArray();
    writer.beginObject();
    writer.name("comment");
    writer.string("c");
    writer.name("name");
    writer.string("n");
    writer.endObject();
    writer.endArray();
    writer.endObject();
}

TEST(JsonWriterTest, WritesBothLayoutsOfAParty) {
    JsonWriter prettyWriter(JsonLayout::PRETTY);
    writeOneEntryParty(prettyWriter);
    EXPECT_TRUE(prettyWriter.isComplete());
    EXPECT_EQ(prettyWriter.text(), "{\n"
                                   "    \"entries\": [\n"
                                   "        {\n"
                                   "            \"comment\": \"c\",\n"
                                   "            \"name\": \"n\"\n"
                                   "        }\n"
                                   "    ]\n"
                                   "}");

    JsonWriter compactWriter(JsonLayout::COMPACT, 4);
    writeOneEntryParty(compactWriter);
    EXPECT_EQ(compactWriter.text(), R"({"entries":[{"comment":"c","name":"n"}]})");
}

TEST(JsonWriterTest, WritesEmptyContainersOnOneLine) {
    JsonWriter writer(JsonLayout::PRETTY);
    writer.beginArray();
    writer.beginObject();
    writer.endObject();
    writer.beginArray();
    writer.endArray();
    // Literals must come out character for character: -1.5e3 stays as it is and is not turned into
    // -1500.
    writer.literal("-1.5e3");
    writer.literal("null");
    writer.endArray();
    EXPECT_EQ(writer.text(), "[\n    {},\n    [],\n    -1.5e3,\n    null\n]");
}

TEST(JsonWriterTest, SortsMembersByByteOrderWithTheirNestedValues) {
    JsonWriter writer(JsonLayout::PRETTY);
    writer.beginObject();
    // Names arrive as partyName, name, Zeta, comment and must leave as Zeta, comment, name,
    // partyName. The inner object is sorted on its own, z and a changing places, and moves as one
    // piece with its name, keeping its deeper indentation.
    writer.name("partyName");
    writer.string("p");
    writer.name("name");
    writer.beginObject();
    writer.name("z");
    writer.literal("1");
    writer.name("a");
    writer.beginArray();
    writer.literal("true");
    writer.endArray();
    writer.endObject();
    writer.name("Zeta"); // upper case sorts before lower case
    writer.string("z");
    writer.name("comment");
    writer.string("c");
    writer.endObject();
    EXPECT_EQ(writer.text(), "{\n"
                             "    \"Zeta\": \"z\",\n"
                             "    \"comment\": \"c\",\n"
                             "    \"name\": {\n"
                             "        \"a\": [\n"
                             "            true\n"
                             "        ],\n"
                             "        \"z\": 1\n"
                             "    },\n"
                             "    \"partyName\": \"p\"\n"
                             "}");
}

TEST(JsonWriterTest, KeepsTheLastMemberOfARepeatedName) {
    for (auto layout : {JsonLayout::COMPACT, JsonLayout::PRETTY}) {
        JsonWriter writer(layout);
        writer.beginObject();
        // The first "b" must vanish along with its separator, and the survivor takes its sorted
        // place: b=1, a=2, b=3 becomes a=2, b=3.
        writer.name("b");
        writer.literal("1");
        writer.name("a");
        writer.literal("2");
        writer.name("b");
        writer.literal("3");
        writer.endObject();
        EXPECT_EQ(writer.text(), layout == JsonLayout::COMPACT
                                     ? R"({"a":2,"b":3})"
                                     : "{\n    \"a\": 2,\n    \"b\": 3\n}");
    }
}

TEST(JsonWriterTest, EscapesMemberNames) {
    JsonWriter writer(JsonLayout::COMPACT);
    writer.beginObject();
    writer.name("a/b\n");
    writer.string("\x01");
    writer.endObject();
    EXPECT_EQ(writer.text(), R"({"a\/b\n":"\u0001"})");
}

TEST(JsonWriterTest, RefusesMisuseWithAnAssertion) {
    // Each misuse has a writer of its own, so that one refusal cannot be the cause of the next.
    JsonWriter valueWithoutName(JsonLayout::COMPACT);
    valueWithoutName.beginObject();
    EXPECT_THROW(valueWithoutName.string("x"), platform::AssertError);

    JsonWriter mismatchedEnd(JsonLayout::COMPACT);
    mismatchedEnd.beginArray();
    EXPECT_THROW(mismatchedEnd.endObject(), platform::AssertError);

    JsonWriter secondValue(JsonLayout::COMPACT);
    // A single literal at the root already completes the document, so a second root value has no
    // place to go.
    secondValue.literal("1");
    EXPECT_THROW(secondValue.literal("2"), platform::AssertError);
}

} // namespace
} // namespace app::json_writer
