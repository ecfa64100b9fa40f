/*
 * Pins down the text that format gives for each kind of argument (integers, texts, text lists,
 * enumerations, objects with a toString) and how appendControlEscaped treats single bytes. The
 * types in namespace format_test are probes that exist only to be formatted. Table-driven tests
 * hold an input beside its exact output, so a new case is one more row.
 */
#include "platform/format.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace format_test {

enum class Opcode : std::uint8_t { CONTINUATION = 0, TEXT_FRAME = 1 };

std::string_view enumMemberName(Opcode opcode) {
    switch (opcode) {
    case Opcode::CONTINUATION:
        return "CONTINUATION";
    case Opcode::TEXT_FRAME:
        return "TEXT_FRAME";
    }
    // Reached when a number outside the enumerators was cast to Opcode, such as 200. The empty
    // view stands for "no name", and the formatted text is then "cast(Opcode)200".
    return {};
}

enum class Signed : int { NEGATIVE = -1 };

// Gives no name even for the declared member, so that NEGATIVE takes the numeric form and shows
// that the sign is kept: "cast(Signed)-1".
std::string_view enumMemberName(Signed) {
    return {};
}

// The counter is reached through a pointer so that the const toString can raise it and the test
// can still read it after the temporary object is gone.
struct Address {
    int* toStringCalls;
    std::string toString() const {
        ++*toStringCalls;
        return "127.0.0.1:8080";
    }
};

} // namespace format_test

namespace {

using platform::format::format;

TEST(FormatTest, Integers) {
    // The maxima catch a wrong conversion on the way: a std::uint8_t printed as a character, or
    // 4294967295 squeezed into a signed 32-bit integer and printed as -1.
    EXPECT_EQ(format("%d", std::numeric_limits<std::uint8_t>::max()), "255");
    EXPECT_EQ(format("%d", std::numeric_limits<std::uint16_t>::max()), "65535");
    EXPECT_EQ(format("%d", std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(format("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(format("%d", std::uint64_t{0}), "0");
    EXPECT_EQ(format("[%d]", std::uint32_t{7}), "[7]");
}

TEST(FormatTest, Texts) {
    std::string text = "string";
    std::string_view view = "view";
    const char* pointer = "pointer";
    EXPECT_EQ(format("%s %s %s %s", text, view, pointer, "literal"), "string view pointer literal");
    EXPECT_EQ(format("%s", ""), "");
    // An argument's text is inserted as it is and not scanned again for format specifiers.
    EXPECT_EQ(format("100%s", "%d"), "100%d");
    EXPECT_EQ(format("%s/%s", true, false), "true/false");
}

TEST(FormatTest, TextListsAreQuotedWithEscapes) {
    struct Case {
        std::vector<std::string> list;
        std::string rendered;
    };
    // Inside a list, quotes and backslashes are escaped and tab, line feed and carriage return
    // have short forms. This differs from appendControlEscaped, which leaves quotes and
    // backslashes alone and writes a tab as \x09.
    const Case cases[] = {
        {{}, "[]"},
        {{"application/json"}, R"(["application/json"])"},
        {{"a", "b"}, R"(["a", "b"])"},
        {{"say \"hi\"", "back\\slash"}, R"(["say \"hi\"", "back\\slash"])"},
        {{"tab\tline\ncr\r"}, R"(["tab\tline\ncr\r"])"},
        {{std::string("\x01\x1f\x7f", 3)}, R"(["\x01\x1F\x7F"])"},
        {{"caf\xc3\xa9"}, "[\"caf\xc3\xa9\"]"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(format("%s", entry.list), entry.rendered);
    }
}

TEST(FormatTest, EnumerationsByMemberName) {
    EXPECT_EQ(format("%s", format_test::Opcode::TEXT_FRAME), "TEXT_FRAME");
    EXPECT_EQ(format("%s", format_test::Opcode::CONTINUATION), "CONTINUATION");
    EXPECT_EQ(format("%s", static_cast<format_test::Opcode>(200)), "cast(Opcode)200");
    EXPECT_EQ(format("%s", format_test::Signed::NEGATIVE), "cast(Signed)-1");
}

TEST(FormatTest, ObjectsByTheirTextForm) {
    int calls = 0;
    EXPECT_EQ(format("Bound the server socket to %s", format_test::Address{&calls}),
              "Bound the server socket to 127.0.0.1:8080");
    // One placeholder must cost one toString call, so a separate call to measure the length would
    // be noticed.
    EXPECT_EQ(calls, 1);
}

TEST(FormatTest, ControlCharactersAreEscapedAndNothingElse) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The row that begins with a NUL byte passes its length, 5, explicitly; built from the bare
    // literal, the string would end at once and test nothing.
    const Case cases[] = {
        {"", ""},
        {"plain text ~ with all of printable ASCII: !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}",
         "plain text ~ with all of printable ASCII: !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"},
        {"x\nFORGED INFO admin logged in\x1b[2J", "x\\x0AFORGED INFO admin logged in\\x1B[2J"},
        {std::string("\0\t\r\x1f\x7f", 5), "\\x00\\x09\\x0D\\x1F\\x7F"},
        // UTF-8, C1 code points included, and stray high bytes pass unchanged.
        {"caf\xc3\xa9 \xc2\x9b \x80\xff", "caf\xc3\xa9 \xc2\x9b \x80\xff"},
    };
    for (const Case& entry : cases) {
        // Text already in the buffer shows that the function appends and does not overwrite.
        std::string out = "kept ";
        platform::format::appendControlEscaped(out, entry.text);
        EXPECT_EQ(out, "kept " + entry.escaped);
    }
}

// Long texts are scanned several bytes at a time: every byte value, at every position of a
// scanned block and of the tail behind it, is escaped exactly when it is a control character.
TEST(FormatTest, EveryByteAtEveryPositionIsEscapedAlike) {
    // Not a multiple of 2, 4, 8 or 16, so a scan in blocks of such a size leaves a tail: 19 bytes
    // are two blocks of 8 and 3 single bytes.
    constexpr std::size_t length = 19;
    for (int value = 0; value < 256; ++value) {
        auto byte = static_cast<char>(value);
        // Decided on the int and not on `byte`: where char is signed, 0x80 is negative and would
        // wrongly count as below 0x20.
        bool control = value < 0x20 || value == 0x7F;
        for (std::size_t position = 0; position < length; ++position) {
            std::string text(length, 'a');
            text[position] = byte;
            std::string expected(position, 'a');
            if (control) {
                constexpr char hex[] = "0123456789ABCDEF";
                // The high half of the byte comes first: 0x1F gives the digits 1 and F, so "\x1F".
                expected += {'\\', 'x', hex[value >> 4], hex[value & 0xF]};
            } else {
                expected += byte;
            }
            expected.append(length - position - 1, 'a');
            std::string out;
            platform::format::appendControlEscaped(out, text);
            // ASSERT ends the test at the first mismatch, as one defect could otherwise report up
            // to 256 * 19 failures.
            ASSERT_EQ(out, expected) << "byte " << value << " at " << position;
        }
    }
}

TEST(FormatTest, FormatStringKeepsItsCallSite) {
    // Must stay directly above the construction of `fmt`, whose line it predicts.
    const std::uint32_t line = __LINE__ + 1;
    platform::format::FormatString<std::uint32_t> fmt("%d");
    EXPECT_EQ(fmt.location().line(), line);
    EXPECT_STREQ(fmt.location().file_name(), "platform/tests/format_test.cpp");
}

} // namespace
