/*
 * Runs the JSON record reader over a small three-field record and pins which texts it accepts and
 * with what message it refuses the others. The first two tests drive `readJsonRecord` from tables
 * of texts, where a refusal must be a `JsonDeserializationException`. The remaining tests go
 * through `readJsonBodyAs`, with a request built by `postWith` over a scripted stream. There the
 * `Content-Length` header decides how much is read, a refusal must arrive as a 400 status
 * exception carrying the original as its cause, and a failed read must keep its own exception
 * type.
 */
#include "korvo_http_data/json.hpp"
#include "streams/interfaces.hpp"
#include "streams/tests/test_streams.hpp"

#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvo_http_data::json::JsonDeserializationException;
using korvo_http_data::json::readJsonBodyAs;
using korvo_http_data::json::readJsonRecord;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::HttpStatusException;
using streams::testing::ScriptedInputStream;

// The guest-list service's record.
struct Entry {
    std::string partyName;
    std::string name;
    std::string comment;

    // Binds each JSON name to the field it fills. The order matters to the expected messages:
    // `{"comment":"c"}` lacks both "partyName" and "name", and the refusal names "partyName", the
    // earlier of the two here.
    static constexpr auto jsonMembers() {
        using korvo_http_data::json::member;
        return std::array{member("partyName", &Entry::partyName), member("name", &Entry::name),
                          member("comment", &Entry::comment)};
    }

    // Lets `EXPECT_EQ` compare whole records, so a value put into the wrong field fails the case.
    friend bool operator==(const Entry&, const Entry&) = default;
};

// One text with its expected outcome: either the filled record or, when `entry` is none, the exact
// refusal message.
struct RecordCase {
    std::string json;
    std::optional<Entry> entry; // none: refused
    std::string failure;        // the refusal's message, when refused
};

TEST(JsonTest, FillsTheRecordByExactMemberName) {
    const RecordCase cases[] = {
        {R"({"partyName":"summer","name":"Ann","comment":"hi"})", Entry{"summer", "Ann", "hi"}, ""},
        {R"( {"comment":"hi", "name":"Ann", "partyName":"summer"} )", Entry{"summer", "Ann", "hi"},
         ""},
        {R"({"partyName":"p","extra":{"deep":[1,2,{"x":null}]},"name":"n","comment":"c","x":1})",
         Entry{"p", "n", "c"}, ""},
        {R"({"partyName":"p","name":"n","comment":null})", Entry{"p", "n", ""}, ""},
        {R"({"partyName":"","name":"","comment":""})", Entry{"", "", ""}, ""},
        // Names are compared after unescaping; values are unescaped.
        {R"({"party\u004eame":"p","name":"a\"b\\c\/d\n\u00e9","comment":"c"})",
         Entry{"p", "a\"b\\c/d\n\xC3\xA9", "c"}, ""},
        // An unknown member may repeat and hold anything.
        {R"({"x":1,"x":[],"partyName":"p","name":"n","comment":"c"})", Entry{"p", "n", "c"}, ""},
        // Names are case-sensitive: "Name" is an unknown member, so "name" is missing.
        {R"({"partyName":"p","Name":"n","comment":"c"})", std::nullopt, "Missing member \"name\"."},
        {R"({"partyName":"p","name":"n"})", std::nullopt, "Missing member \"comment\"."},
        {R"({"comment":"c"})", std::nullopt, "Missing member \"partyName\"."},
        {R"({})", std::nullopt, "Missing member \"partyName\"."},
        {R"({"name":"n","name":"m","partyName":"p","comment":"c"})", std::nullopt,
         "Member \"name\" appears more than once."},
        {R"({"name":null,"name":"m"})", std::nullopt, "Member \"name\" appears more than once."},
        // Met in document order: the mistyped member comes before the repeat.
        {R"({"name":1,"name":"m"})", std::nullopt,
         "Member \"name\" must be a string or null, found a number."},
        {R"({"partyName":"p","name":"n","comment":true})", std::nullopt,
         "Member \"comment\" must be a string or null, found a boolean."},
        {R"({"partyName":["p"],"name":"n","comment":"c"})", std::nullopt,
         "Member \"partyName\" must be a string or null, found an array."},
        {R"({"partyName":{},"name":"n","comment":"c"})", std::nullopt,
         "Member \"partyName\" must be a string or null, found an object."},
        {R"({"partyName":"p","name":-1.5e3,"comment":"c"})", std::nullopt,
         "Member \"name\" must be a string or null, found a number."},
        {"null", std::nullopt, "Expected a JSON object, found null."},
        {"true", std::nullopt, "Expected a JSON object, found a boolean."},
        {"false", std::nullopt, "Expected a JSON object, found a boolean."},
        {"42", std::nullopt, "Expected a JSON object, found a number."},
        {R"("text")", std::nullopt, "Expected a JSON object, found a string."},
        {R"([{"partyName":"p","name":"n","comment":"c"}])", std::nullopt,
         "Expected a JSON object, found an array."},
    };
    for (const auto& c : cases) {
        // Adds the text under test to a failure report, since all cases share the same assertions.
        SCOPED_TRACE(c.json);
        if (c.entry) {
            EXPECT_EQ(readJsonRecord<Entry>(c.json), *c.entry);
            continue;
        }
        // Only the reader's own exception type is caught. Another type would leave the loop and
        // fail the test.
        try {
            (void)readJsonRecord<Entry>(c.json);
            // `ADD_FAILURE` records the failure without returning, so the remaining cases still
            // run.
            ADD_FAILURE() << "accepted";
        } catch (const JsonDeserializationException& e) {
            EXPECT_EQ(e.message(), c.failure);
        }
    }
}

TEST(JsonTest, RefusesTextsThatAreNotWellFormedJson) {
    // Each text breaks the grammar itself, unlike the well-formed refusals of the previous test.
    // They cover blank input, a missing end, text after the object, a trailing comma, wrong
    // quotes, bad literals and numbers, bad string contents and excessive nesting.
    const std::string cases[] = {
        "", "   ", "{", R"({"partyName":"p","name":"n","comment":"c")",
        R"({"partyName":"p","name":"n","comment":"c"} {})",
        R"({"partyName":"p","name":"n","comment":"c"}x)",
        R"({"partyName":"p","name":"n","comment":"c",})",
        R"({'partyName':"p","name":"n","comment":"c"})",
        // A malformed value under an unknown name is refused too, not skipped.
        R"({"x":tru,"partyName":"p","name":"n","comment":"c"})",
        R"({"x":01,"partyName":"p","name":"n","comment":"c"})",
        R"({"partyName":"p","name":"n","comment":"bad \x escape"})",
        "{\"partyName\":\"p\",\"name\":\"\xC3\",\"comment\":\"c\"}", // cut UTF-8
        "{\"partyName\":\"p\",\"name\":\"a\nb\",\"comment\":\"c\"}", // raw control character
        std::string(2000, '[') + std::string(2000, ']'),             // nesting too deep
    };
    for (const auto& json : cases) {
        // Cuts the trace to 80 characters because the nesting case is 4000 characters long. A
        // shorter or empty text is taken whole.
        SCOPED_TRACE(json.substr(0, 80));
        try {
            (void)readJsonRecord<Entry>(json);
            ADD_FAILURE() << "accepted";
        } catch (const JsonDeserializationException& e) {
            // `rfind` from position 0 can match only at the start, so this is a prefix test. The
            // detail after the prefix is left open and printed on failure.
            EXPECT_EQ(e.message().rfind("Malformed JSON document: ", 0), 0u) << e.message();
        }
    }
}

// Builds a POST request whose stream delivers `body` in a single step. No length header is added:
// the caller declares it, which lets a test announce fewer or more bytes than the stream holds, or
// none.
ServerHttpRequest postWith(std::unordered_map<std::string, std::vector<std::string>> headers,
                           std::string body) {
    auto source = std::make_shared<ScriptedInputStream>(
        std::vector<ScriptedInputStream::Step>{std::move(body)});
    return ServerHttpRequest{.method = "POST",
                             .headers = std::move(headers),
                             .inputStream = streams::interfaces::inputStreamObjectFor(source)};
}

TEST(JsonTest, ReadJsonBodyAsReadsTheDeclaredBody) {
    const std::string body = R"({"partyName":"summer","name":"Ann","comment":"hi"})";
    // The declared length covers `body` alone, while the stream holds four bytes more. Reading
    // past the length would put "junk" after the object and turn the text into malformed JSON.
    auto request = postWith({{"Content-Length", {std::to_string(body.size())}}}, body + "junk");
    EXPECT_EQ(readJsonBodyAs<Entry>(request), (Entry{"summer", "Ann", "hi"}));
}

TEST(JsonTest, ReadJsonBodyAsTurnsARefusalIntoBadRequest) {
    struct Case {
        const char* name;
        std::unordered_map<std::string, std::vector<std::string>> headers;
        std::string body;
        // When empty, the cause's text is not compared with a fixed string, only with the status
        // exception's message.
        std::string message;
    };
    // Lengths must match the bodies exactly: `{"name":"n"}` has 12 characters, and the adjacent
    // literal `" "` adds one, hence 13. The trailing space also shows that whitespace after the
    // object is accepted.
    const Case cases[] = {
        {"not an object",
         {{"Content-Length", {"2"}}},
         "[]",
         "Expected a JSON object, found an array."},
        {"missing member",
         {{"Content-Length", {"13"}}},
         R"({"name":"n"})"
         " ",
         "Missing member \"partyName\"."},
        // Without a Content-Length the body is empty, whatever follows the head.
        {"no length", {}, R"({"partyName":"p","name":"n","comment":"c"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = postWith(c.headers, c.body);
        try {
            (void)readJsonBodyAs<Entry>(request);
            ADD_FAILURE() << "accepted";
        } catch (const HttpStatusException& e) {
            EXPECT_EQ(e.status, HttpStatus::BAD_REQUEST);
            // An `ASSERT`, because `std::rethrow_exception` must not be given a null pointer. It
            // leaves the test at once.
            ASSERT_NE(e.cause(), nullptr);
            try {
                // Rethrowing is how the type behind an `exception_ptr` is examined. A cause of
                // another type matches no handler here and fails the test.
                std::rethrow_exception(e.cause());
            } catch (const JsonDeserializationException& cause) {
                EXPECT_EQ(e.message(), cause.message());
                if (!c.message.empty()) {
                    EXPECT_EQ(cause.message(), c.message);
                }
            }
        }
    }
}

TEST(JsonTest, ReadJsonBodyAsLetsAFailedReadThroughUnchanged) {
    // Declares 100 bytes but supplies two, so the stream ends early. `{}` would also be refused as
    // a record, so the expected message shows that the failure came from reading and not from
    // parsing.
    auto request = postWith({{"Content-Length", {"100"}}}, "{}");
    try {
        (void)readJsonBodyAs<Entry>(request);
        FAIL() << "accepted";
    } catch (const HttpStatusException&) {
        FAIL() << "a failed read became a status exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.message(), "Failed to read body according to provided Content-Length.");
    }
}

} // namespace
