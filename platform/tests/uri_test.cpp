#include "platform/uri.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using platform::decodeUri;
using platform::decodeUriComponent;
using platform::UriDecodingException;

struct DecodeCase {
    std::string_view encoded;
    std::string component; // decodeUriComponent
    std::string target;    // decodeUri
};

// Each row decodes under both variants; they differ only where an escape names a reserved
// character.
TEST(UriTest, DecodesEscapesRawBytesAndMultiByteSequences) {
    const DecodeCase cases[] = {
        {"", "", ""},
        {"plain/text?a=b", "plain/text?a=b", "plain/text?a=b"},
        {"a+b", "a+b", "a+b"},
        {"%41%62%7a%7A", "Abzz", "Abzz"},
        {"%20%25", " %", " %"},
        {"%2F%2f%3F%23%2B%26%3D%3B%3A%40%24%2C", "//?#+&=;:@$,",
         "%2F%2f%3F%23%2B%26%3D%3B%3A%40%24%2C"},
        {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
        {"%E2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        // A raw byte is the code point of its value: 0xE9 becomes U+00E9 in UTF-8.
        {"caf\xE9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", "\xC3\xBF", "\xC3\xBF"},
        // Overlong forms decode to their code point; one that spells a reserved character is
        // kept by the target variant, like the plain escape.
        {"%C1%81", "A", "A"},
        {std::string_view("%C0%80", 6), std::string(1, '\0'), std::string(1, '\0')},
        {"%C0%AF", "/", "%C0%AF"},
        {"%E0%80%A3x", "#x", "%E0%80%A3x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(decodeUriComponent(c.encoded), c.component);
        EXPECT_EQ(decodeUri(c.encoded), c.target);
    }
}

TEST(UriTest, RefusesMalformedEscapesAndNonCodePoints) {
    const std::string_view cases[] = {
        "%",               // no digits
        "%4",              // one digit
        "abc%4",           // one digit at the end
        "%zz",             // not hexadecimal
        "%4g",             // second digit not hexadecimal
        "%80",             // continuation byte in lead position
        "%BF",             // continuation byte in lead position
        "%F8%80%80%80%80", // five-byte lead
        "%FF",             // eight leading ones
        "%C3",             // sequence cut short by the end
        "%C3A",            // continuation not escaped
        "%C3%41",          // continuation below 0x80
        "%C3%C3",          // continuation above 0xBF
        "%E2%82",          // three-byte sequence with one continuation
        "%E2%82%",         // last continuation incomplete
        "%F4%90%80%80",    // U+110000
        "%ED%A0%80",       // U+D800, a surrogate
        "%ED%BF%BF",       // U+DFFF, a surrogate
    };
    for (auto encoded : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_THROW((void)decodeUriComponent(encoded), UriDecodingException);
        EXPECT_THROW((void)decodeUri(encoded), UriDecodingException);
    }
}

TEST(UriTest, FailureNamesTheReasonAndPosition) {
    try {
        (void)decodeUriComponent("ab%C3%41");
        FAIL() << "no exception";
    } catch (const UriDecodingException& e) {
        EXPECT_EQ(e.message(), "Invalid UTF-8 continuation byte at position 5.");
    }
}

} // namespace
