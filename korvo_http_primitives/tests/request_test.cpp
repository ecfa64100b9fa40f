/*
 * Pins how an HTTP request turns its target, headers and input stream into values. Query text is
 * split and decoded, parameters and integer headers are looked up with a default, and bodies are
 * copied. The body tests put scripted input behind a request, run readBody into a recording
 * destination, then compare the returned count or error with the bytes that arrived.
 * Content-Length bounds the copy, a chunked Transfer-Encoding selects decoding, and the boolean
 * argument decides whether a body without a usable length is read to its end or not at all.
 */
#include "korvo_http_primitives/request.hpp"
#include "platform/exception.hpp"
#include "platform/uri.hpp"
#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvo_http_primitives::request::indexOf;
using korvo_http_primitives::request::parseQueryParameters;
using korvo_http_primitives::request::QueryParameter;
using korvo_http_primitives::request::ServerHttpRequest;
using streams::primitives::StreamError;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::ScriptedInputStream;
using streams::testing::ScriptedOutputStream;
using streams::testing::textOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Headers = std::unordered_map<std::string, std::vector<std::string>>;
using Params = std::vector<QueryParameter>;

// The caller keeps its own shared_ptr to the source, so after the read it can still ask the script
// what was requested and what is left.
ServerHttpRequest requestWith(Headers headers, std::shared_ptr<ScriptedInputStream> source) {
    return ServerHttpRequest{.headers = std::move(headers),
                             .inputStream = streams::interfaces::inputStreamObjectFor(source)};
}

// The url and queryParams are separate fields, and setting one does not fill the other, so the
// target is parsed here explicitly.
ServerHttpRequest requestWithTarget(const std::string& target) {
    return ServerHttpRequest{.url = target, .queryParams = parseQueryParameters(target)};
}

TEST(RequestTest, NewRequestDefaults) {
    ServerHttpRequest request;
    EXPECT_EQ(request.httpVersion, korvo_http_primitives::request::HttpVersion::HTTP_1_1);
    // The number is pinned as well as the name, so reordering or renumbering the enumerators fails
    // here.
    EXPECT_EQ(static_cast<int>(request.httpVersion), 2);
    EXPECT_EQ(request.clientAddress.type,
              korvo_http_primitives::address::ClientAddressType::UNKNOWN);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "");
    EXPECT_THAT(request.headers, IsEmpty());
    EXPECT_THAT(request.queryParams, IsEmpty());
    EXPECT_EQ(request.inputStream, nullptr);
}

TEST(RequestTest, ParsesQueryParameters) {
    struct Case {
        std::string target;
        std::optional<Params> params; // none: the parse fails
    };
    // Only the text after the first '?' is split and decoded, which is why "/p%zz?a=1" parses
    // although "%zz" in a query throws. Repeated names are grouped at the place of their first
    // appearance: "a=1&b=2&a=3" gives a with 1 and 3, then b with 2. Names are compared after
    // decoding, so "a%20b" and "a+b" are one parameter. An empty piece at the start or in the
    // middle counts as a parameter with an empty name, but a trailing '&' adds nothing. Decoded
    // bytes must form valid UTF-8, so a lone "%80", a cut-off "%C3" and the surrogate "%ED%A0%80"
    // fail.
    const Case cases[] = {
        {"", Params{}},
        {"/", Params{}},
        {"/?", Params{}},
        {"/path/only", Params{}},
        {"/?a", Params{{"a", {""}}}},
        {"/?a=", Params{{"a", {""}}}},
        {"/?=", Params{{"", {""}}}},
        {"/?=x", Params{{"", {"x"}}}},
        {"/?a=b=c", Params{{"a", {"b=c"}}}},
        {"/?a=1&a=2", Params{{"a", {"1", "2"}}}},
        {"/?a=1&b=2&a=3", Params{{"a", {"1", "3"}}, {"b", {"2"}}}},
        {"/?a&&b", Params{{"a", {""}}, {"", {""}}, {"b", {""}}}},
        {"/?a=1&", Params{{"a", {"1"}}}},
        {"/?&a=1", Params{{"", {""}}, {"a", {"1"}}}},
        {"/?q=a+b%2Bc", Params{{"q", {"a b+c"}}}},
        {"/?a%20b=1&a+b=2", Params{{"a b", {"1", "2"}}}},
        {"/?x=%E2%82%AC", Params{{"x", {"\xE2\x82\xAC"}}}},
        {"/?x=caf\xE9", Params{{"x", {"caf\xC3\xA9"}}}},
        {"/?a=1?b=2", Params{{"a", {"1?b=2"}}}},
        {"/?a=1#frag", Params{{"a", {"1#frag"}}}},
        {"/p%20x?a=1", Params{{"a", {"1"}}}},
        {"/p%zz?a=1", Params{{"a", {"1"}}}},
        {"/?party=%2F..%2Fetc", Params{{"party", {"/../etc"}}}},
        {"/?x=%4", std::nullopt},
        {"/?x=%zz", std::nullopt},
        {"/?x=%80", std::nullopt},
        {"/?x=%C3", std::nullopt},
        {"/?x=%C3A", std::nullopt},
        {"/?x=%ED%A0%80", std::nullopt},
        {"/?%zz=1", std::nullopt},
        {"/?a=1&b=%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.params) {
            EXPECT_EQ(parseQueryParameters(c.target), *c.params);
        } else {
            // One bad escape fails the whole parse: in "/?a=1&b=%" the good parameter a is not
            // returned either.
            EXPECT_THROW((void)parseQueryParameters(c.target), platform::UriDecodingException);
        }
    }
}

TEST(RequestTest, IndexOfFindsFromTheOffset) {
    EXPECT_EQ(indexOf("a?b?c", '?', 0), 1);
    // The offset itself is included in the search: starting at 1 finds the '?' at 1, while
    // starting at 2 moves on to 3.
    EXPECT_EQ(indexOf("a?b?c", '?', 1), 1);
    EXPECT_EQ(indexOf("a?b?c", '?', 2), 3);
    EXPECT_EQ(indexOf("a?b?c", '?', 4), -1);
    EXPECT_EQ(indexOf("a?b?c", '?', 5), -1);
    // An offset at or beyond the end is a plain miss. The largest 64-bit value guards against
    // offset arithmetic that wraps around or turns negative.
    EXPECT_EQ(indexOf("a?b?c", '?', std::numeric_limits<std::uint64_t>::max()), -1);
    EXPECT_EQ(indexOf("", '?', 0), -1);
}

TEST(RequestTest, GetParamAsTakesTheFirstValueOfTheFirstMatch) {
    struct Case {
        std::string target;
        std::string expected;
    };
    // A parameter that is present without a value gives the empty string, not the default. The
    // name must match in case too, unlike header names, so "Party" is a miss for "party".
    const Case cases[] = {
        {"/?party=summer", "summer"}, {"/?party", ""},          {"/?party=a&party=b", "a"},
        {"/?other=x", "default"},     {"/?Party=x", "default"}, {"/", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(requestWithTarget(c.target).getParamAs("party", "default"), c.expected);
    }
    // A hand-built parameter without values gives the default and hides later ones.
    ServerHttpRequest request{.queryParams = {{"party", {}}, {"party", {"late"}}}};
    EXPECT_EQ(request.getParamAs("party", "default"), "default");
}

TEST(RequestTest, GetHeaderAsConvertsOnlyPlainIntegers) {
    struct Case {
        std::string value;
        std::int64_t expected;
    };
    // The whole value has to be one optional sign followed by ASCII digits; spaces, a second sign
    // or trailing letters give the default. Both ends of the 64-bit range convert, and one step
    // past either end gives the default instead of clamping or wrapping. Leading zeros do not
    // switch to octal, so "007" is 7.
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", -1},
        {"-9223372036854775809", -1},
        {"99999999999999999999999", -1},
        {"12abc", -1},
        {"", -1},
        {"0x10", -1},
        {" 12", -1},
        {"12 ", -1},
        {"+", -1},
        {"-", -1},
        {"+-1", -1},
        {"--1", -1},
        {"1.5", -1},
        {"\xD9\xA3", -1}, // a non-ASCII digit
    };
    for (const auto& c : cases) {
        ServerHttpRequest request{.headers = {{"Content-Length", {c.value}}}};
        EXPECT_EQ(request.getHeaderAs("Content-Length", -1), c.expected) << c.value;
    }
}

TEST(RequestTest, GetHeaderAsFindsTheNameIgnoringCaseAndTakesTheFirstValue) {
    struct Case {
        Headers headers;
        std::int64_t expected;
    };
    // The headers sit in an unordered_map, which has no dependable iteration order, so several
    // spellings of one name need a fixed rule for the result to be repeatable. Upper-case letters
    // sort before lower-case ones in ASCII, so "CONTENT-LENGTH" beats "content-length" and gives
    // 3.
    const Case cases[] = {
        {{}, -1},
        {{{"Content-Length", {}}}, -1},
        {{{"Content-Lengths", {"12"}}}, -1},
        // The first value counts; the second is not looked at.
        {{{"Content-Length", {"5", "junk"}}}, 5},
        {{{"Content-Length", {"junk", "5"}}}, -1},
        {{{"content-length", {"12"}}}, 12},
        {{{"CONTENT-LENGTH", {"12"}}}, 12},
        // The exact spelling wins over the others; among those, the byte-wise smallest.
        {{{"content-length", {"1"}}, {"Content-Length", {"2"}}, {"CONTENT-LENGTH", {"3"}}}, 2},
        {{{"content-length", {"1"}}, {"CONTENT-LENGTH", {"3"}}}, 3},
    };
    for (const auto& c : cases) {
        ServerHttpRequest request{.headers = c.headers};
        EXPECT_EQ(request.getHeaderAs("Content-Length", -1), c.expected)
            << ::testing::PrintToString(c.headers);
    }
}

// One successful readBody call. The cases are brace-initialised by position, so the order of these
// fields must stay in step with the table.
struct BodyCase {
    const char* name;
    Headers headers;
    bool allowInfiniteRead;
    // One read does not run across two steps, so splitting the input into several steps produces
    // short reads.
    std::vector<ScriptedInputStream::Step> input;
    std::uint32_t count;
    std::string copied;
    // What must still be in the source afterwards; it shows that the copy does not read past the
    // end of the body.
    std::string unread;
    // Buffer sizes asked of the source, in order. An empty list means that no read took place when
    // count is 0, and that the sizes are not checked when count is larger.
    std::vector<std::size_t> requested;
};

TEST(RequestTest, ReadBodyCopiesWhatTheHeadersDeclare) {
    const std::string bytes20000(20000, 'b');
    const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT";
    const std::vector<std::size_t> nothingRead;
    // With a length, each read asks for the smaller of 8192 and the bytes still due: 20000 gives
    // 8192, 8192 and 3616. If every read yields only 5000, the amounts due are 20000, 15000, 10000
    // and 5000, so the last request alone drops below 8192. Reading to the end takes one more
    // request, which finds the stream finished. A declared length of 0 reads nothing even when
    // reading to the end is allowed. Chunked input stops right after the "0" size line, so the
    // closing line break stays unread.
    const BodyCase cases[] = {
        {"no length", {}, false, {"body"}, 0, "", "body", nothingRead},
        {"no length, chunked",
         {{"Transfer-Encoding", {"chunked"}}},
         false,
         {chunked},
         0,
         "",
         chunked,
         nothingRead},
        {"length not a number",
         {{"Content-Length", {"4x"}}},
         false,
         {"body"},
         0,
         "",
         "body",
         nothingRead},
        {"length out of range",
         {{"Content-Length", {"9223372036854775808"}}},
         false,
         {"body"},
         0,
         "",
         "body",
         nothingRead},
        {"negative length",
         {{"Content-Length", {"-4"}}},
         false,
         {"body"},
         0,
         "",
         "body",
         nothingRead},
        {"length 0", {{"Content-Length", {"0"}}}, true, {"body"}, 0, "", "body", nothingRead},
        {"exact length", {{"Content-Length", {"4"}}}, false, {"body"}, 4, "body", "", {4}},
        {"longer input left unread",
         {{"Content-Length", {"10"}}},
         false,
         {"0123456789abcdefghij"},
         10,
         "0123456789",
         "abcdefghij",
         {10}},
        {"lower-case name", {{"content-length", {"2"}}}, false, {"body"}, 2, "bo", "dy", {2}},
        {"pieces of 8192 at most",
         {{"Content-Length", {"20000"}}},
         false,
         {bytes20000},
         20000,
         bytes20000,
         "",
         {8192, 8192, 3616}},
        {"short reads ask for the rest",
         {{"Content-Length", {"20000"}}},
         false,
         {bytes20000.substr(0, 5000), bytes20000.substr(0, 5000), bytes20000.substr(0, 5000),
          bytes20000.substr(0, 5000)},
         20000,
         bytes20000,
         "",
         {8192, 8192, 8192, 5000}},
        {"to the end of the stream",
         {},
         true,
         {bytes20000},
         20000,
         bytes20000,
         "",
         {8192, 8192, 8192, 8192}},
        {"negative length reads to the end",
         {{"Content-Length", {"-1"}}},
         true,
         {"body"},
         4,
         "body",
         "",
         {8192, 8192}},
        {"chunked in any case",
         {{"Transfer-Encoding", {"Chunked"}}},
         true,
         {chunked},
         11,
         "hello world",
         "\r\nNEXT",
         {}},
        {"chunked, lower-case name",
         {{"transfer-encoding", {"CHUNKED"}}},
         true,
         {chunked},
         11,
         "hello world",
         "\r\nNEXT",
         {}},
        {"length bounds the decoded bytes",
         {{"Transfer-Encoding", {"chunked"}}, {"Content-Length", {"7"}}},
         false,
         {chunked},
         7,
         "hello w",
         "orld\r\n0\r\n\r\nNEXT",
         {}},
        {"list of codings read raw",
         {{"Transfer-Encoding", {"chunked, gzip"}}},
         true,
         {chunked},
         static_cast<std::uint32_t>(chunked.size()),
         chunked,
         "",
         {8192, 8192}},
        {"only the first value counts",
         {{"Transfer-Encoding", {"gzip", "chunked"}}},
         true,
         {chunked},
         static_cast<std::uint32_t>(chunked.size()),
         chunked,
         "",
         {8192, 8192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedInputStream>(c.input);
        ServerHttpRequest request = requestWith(c.headers, source);
        ScriptedOutputStream destination;
        // The result must be the number of bytes copied, which for chunked input counts decoded
        // bytes only: 5 + 6 = 11, without size lines and line breaks.
        EXPECT_THAT(request.readBody(destination, c.allowInfiniteRead), HoldsCount(c.count));
        EXPECT_EQ(textOf(destination.written), c.copied);
        EXPECT_EQ(source->unread(), c.unread);
        // The chunked decoder reads size lines byte by byte; only the raw reads are pinned.
        if (!c.requested.empty() || c.count == 0) {
            EXPECT_THAT(source->requestedLengths, ElementsAreArray(c.requested));
        }
    }
}

TEST(RequestTest, ReadBodyReportsFailures) {
    struct Case {
        const char* name;
        Headers headers;
        std::vector<ScriptedInputStream::Step> input;
        // The most bytes the destination takes in one write; SIZE_MAX sets no practical limit.
        std::size_t acceptPerWrite;
        StreamError error;
        // Bytes that reached the destination before the failure stay there, so a failed read can
        // leave a partial body behind.
        std::string copied;
    };
    // Errors from the source keep their own message and code, while a body that ends early or a
    // destination that takes too little gives a message of the copy itself with code 1. In the
    // last case 3 of 4 bytes are accepted, which is an error and not a reason to write the rest
    // again.
    const Case cases[] = {
        {"stream ends before the length",
         {{"Content-Length", {"10"}}},
         {"four"},
         SIZE_MAX,
         {"Failed to read body according to provided Content-Length.", 1},
         "four"},
        {"source error passes unchanged",
         {{"Content-Length", {"10"}}},
         {"four", StreamError("Socket error: Connection reset by peer", -1)},
         SIZE_MAX,
         {"Socket error: Connection reset by peer", -1},
         "four"},
        {"bad chunk size line",
         {{"Transfer-Encoding", {"chunked"}}, {"Content-Length", {"10"}}},
         {"zz\r\n"},
         SIZE_MAX,
         {"Invalid or missing chunk header size.", -1},
         ""},
        {"destination takes less",
         {{"Content-Length", {"4"}}},
         {"body"},
         3,
         {"Failed to write all bytes that were read to the output stream.", 1},
         "bod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedInputStream>(c.input);
        ServerHttpRequest request = requestWith(c.headers, source);
        ScriptedOutputStream destination(c.acceptPerWrite);
        EXPECT_THAT(request.readBody(destination, false),
                    HoldsError(c.error.message, c.error.code));
        EXPECT_EQ(textOf(destination.written), c.copied);
    }

    auto source =
        std::make_shared<ScriptedInputStream>(std::vector<ScriptedInputStream::Step>{"body"});
    ServerHttpRequest request = requestWith({{"Content-Length", {"4"}}}, source);
    // A destination that fails outright is different from one that takes too little: its message
    // and code come back unchanged.
    ScriptedOutputStream failing(StreamError("Disk full", 28));
    EXPECT_THAT(request.readBody(failing, false), HoldsError("Disk full", 28));
}

// Hands out as many bytes as asked, forever, without touching them.
struct EndlessInputStream {
    // Leaving the buffer alone keeps a run over four billion bytes cheap, since only the counts
    // matter here.
    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        return static_cast<std::uint32_t>(buffer.size());
    }
};

struct DiscardingOutputStream {
    // Claims the full size each time, because a smaller count would end the copy with a write
    // error before the limit is reached.
    streams::utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        return static_cast<std::uint32_t>(buffer.size());
    }
};

// The count is 32 bits wide: a body that does not fit is refused instead of wrapping around.
TEST(RequestTest, ReadBodyRefusesABodyLongerThanTheCountCanHold) {
    // The stream holds no state, so all three requests below can share it.
    auto endless = std::make_shared<EndlessInputStream>();
    DiscardingOutputStream sink;

    // 4294967295 is 2^32 - 1, the largest count that fits, and must still succeed.
    ServerHttpRequest largest{.headers = {{"Content-Length", {"4294967295"}}},
                              .inputStream = streams::interfaces::inputStreamObjectFor(endless)};
    EXPECT_THAT(largest.readBody(sink, false), HoldsCount(4294967295u));

    // One byte more would wrap to a count of 0, which would look like an empty body.
    ServerHttpRequest tooLong{.headers = {{"Content-Length", {"4294967296"}}},
                              .inputStream = streams::interfaces::inputStreamObjectFor(endless)};
    EXPECT_THAT(tooLong.readBody(sink, false),
                HoldsError("Body is longer than 4294967295 bytes.", 1));

    // Without a length the source never ends, so the limit on the count is the only thing that
    // stops this read.
    ServerHttpRequest unbounded{.inputStream = streams::interfaces::inputStreamObjectFor(endless)};
    EXPECT_THAT(unbounded.readBody(sink, true),
                HoldsError("Body is longer than 4294967295 bytes.", 1));
}

TEST(RequestTest, ReadBodyAsBytesAndStringCollectTheBody) {
    // The explicit length 4 keeps the zero byte and what follows; built from the literal alone,
    // the string would end after "a". The byte 0xFF cannot occur in UTF-8, so the body has to come
    // through without any text decoding.
    const std::string body("a\0b\xFF", 4);
    auto sourceOf = [](std::string data) {
        return std::make_shared<ScriptedInputStream>(
            std::vector<ScriptedInputStream::Step>{std::move(data)});
    };
    // The source holds eight bytes but the header declares four, so "rest" must not show up in the
    // result.
    EXPECT_THAT(
        requestWith({{"Content-Length", {"4"}}}, sourceOf(body + "rest")).readBodyAsBytes(false),
        ElementsAre('a', 0, 'b', 0xFF));
    EXPECT_EQ(requestWith({{"Content-Length", {"4"}}}, sourceOf(body)).readBodyAsString(false),
              body);
    // Without a length, false gives an empty string and no error; the same input with true gives
    // the whole body.
    EXPECT_EQ(requestWith({}, sourceOf(body)).readBodyAsString(false), "");
    EXPECT_EQ(requestWith({}, sourceOf(body)).readBodyAsString(true), body);
}

TEST(RequestTest, ReadBodyAsBytesAndStringThrowTheErrorsMessage) {
    // Both collectors run through the same failure, since each has to turn the error result into
    // an exception.
    for (bool asString : {false, true}) {
        SCOPED_TRACE(asString ? "string" : "bytes");
        auto source =
            std::make_shared<ScriptedInputStream>(std::vector<ScriptedInputStream::Step>{"abc"});
        // Five bytes are declared but only three arrive, so the partial "abc" must not be returned
        // as if it were the body.
        ServerHttpRequest request = requestWith({{"Content-Length", {"5"}}}, source);
        try {
            if (asString) {
                (void)request.readBodyAsString(false);
            } else {
                (void)request.readBodyAsBytes(false);
            }
            FAIL() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.message(), "Failed to read body according to provided Content-Length.");
        }
    }
}

} // namespace
