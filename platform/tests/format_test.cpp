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
    return {};
}

enum class Signed : int { NEGATIVE = -1 };

std::string_view enumMemberName(Signed) {
    return {};
}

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
    EXPECT_EQ(format("100%s", "%d"), "100%d");
    EXPECT_EQ(format("%s/%s", true, false), "true/false");
}

TEST(FormatTest, TextListsAreQuotedWithEscapes) {
    struct Case {
        std::vector<std::string> list;
        std::string rendered;
    };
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
    EXPECT_EQ(calls, 1);
}

TEST(FormatTest, FormatStringKeepsItsCallSite) {
    const std::uint32_t line = __LINE__ + 1;
    platform::format::FormatString<std::uint32_t> fmt("%d");
    EXPECT_EQ(fmt.location().line(), line);
    EXPECT_STREQ(fmt.location().file_name(), "platform/tests/format_test.cpp");
}

} // namespace
