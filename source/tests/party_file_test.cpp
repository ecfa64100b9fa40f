#include "source/app/party_file.hpp"

#include "source/tests/nested_file.hpp"

#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace app::party_file {
namespace {

using test_support::nested;

const std::string ONE_ENTRY_FILE = "{\n"
                                   "    \"entries\": [\n"
                                   "        {\n"
                                   "            \"comment\": \"c\",\n"
                                   "            \"name\": \"n\"\n"
                                   "        }\n"
                                   "    ]\n"
                                   "}";

std::string withEntryAppended(const std::string& fileText, std::string_view name,
                              std::string_view comment) {
    const NewEntry entry{name, comment};
    return withEntriesAppended(fileText, std::span(&entry, 1));
}

TEST(PartyFileTest, NewFileHoldsAnEmptyEntryList) {
    EXPECT_EQ(newPartyFileText(), "{\n    \"entries\": []\n}");
}

TEST(PartyFileTest, AppendsEntriesInOrder) {
    std::string text = withEntryAppended(newPartyFileText(), "n", "c");
    EXPECT_EQ(text, ONE_ENTRY_FILE);
    text = withEntryAppended(text, "second", "");
    EXPECT_EQ(entriesAsCompactJson(text),
              R"([{"comment":"c","name":"n"},{"comment":"","name":"second"}])");
}

TEST(PartyFileTest, AppendsSeveralEntriesInTheirOrder) {
    const NewEntry entries[] = {{"first", "1"}, {"second", "2"}, {"third", "3"}};
    EXPECT_EQ(entriesAsCompactJson(withEntriesAppended(ONE_ENTRY_FILE, entries)),
              R"([{"comment":"c","name":"n"},{"comment":"1","name":"first"},)"
              R"({"comment":"2","name":"second"},{"comment":"3","name":"third"}])");
}

TEST(PartyFileTest, EscapesPostedTextInTheFile) {
    std::string text = withEntryAppended(newPartyFileText(), "\x01", "a/b \"q\"\nend");
    EXPECT_NE(text.find(R"("comment": "a\/b \"q\"\nend",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name": "\u0001")"), std::string::npos) << text;
    EXPECT_EQ(entriesAsCompactJson(text), R"([{"comment":"a\/b \"q\"\nend","name":"\u0001"}])");
}

// A hand-edited file: members out of order, extra members, other values in the array, escapes
// written differently from ours, and numbers in forms a parser would normalise.
const std::string HAND_EDITED = R"({ "version": 1.50e3, "entries": [
    {"name": "A\u0041", "comment": "\u00e9\/x", "seat": -0},
    12345678901234567890123, true, null, [], {},
    "loose"
  ], "meta": {"b": false, "a": 1E+2} }
)";

TEST(PartyFileTest, CarriesHandEditedContentAlong) {
    EXPECT_EQ(entriesAsCompactJson(HAND_EDITED),
              "[{\"comment\":\"\xC3\xA9\\/x\",\"name\":\"AA\",\"seat\":-0},"
              "12345678901234567890123,true,null,[],{},\"loose\"]");
    EXPECT_EQ(withEntryAppended(HAND_EDITED, "n", "c"),
              "{\n"
              "    \"entries\": [\n"
              "        {\n"
              "            \"comment\": \"\xC3\xA9\\/x\",\n"
              "            \"name\": \"AA\",\n"
              "            \"seat\": -0\n"
              "        },\n"
              "        12345678901234567890123,\n"
              "        true,\n"
              "        null,\n"
              "        [],\n"
              "        {},\n"
              "        \"loose\",\n"
              "        {\n"
              "            \"comment\": \"c\",\n"
              "            \"name\": \"n\"\n"
              "        }\n"
              "    ],\n"
              "    \"meta\": {\n"
              "        \"a\": 1E+2,\n"
              "        \"b\": false\n"
              "    },\n"
              "    \"version\": 1.50e3\n"
              "}");
}

TEST(PartyFileTest, GetWritesWhateverEntriesHolds) {
    EXPECT_EQ(entriesAsCompactJson(R"({"entries": {"x": "y"}})"), R"({"x":"y"})");
    EXPECT_EQ(entriesAsCompactJson(R"({"entries": 5})"), "5");
    EXPECT_EQ(entriesAsCompactJson(R"({"entries": [1], "entries": [2]})"), "[2]");
}

TEST(PartyFileTest, RepeatedEntriesMemberAppendsToTheLastOne) {
    EXPECT_EQ(entriesAsCompactJson(withEntryAppended(R"({"entries": 7, "entries": []})", "n", "c")),
              R"([{"comment":"c","name":"n"}])");
}

TEST(PartyFileTest, RefusesTextThatIsNotAJsonObject) {
    const std::string cases[] = {
        "",
        "{",
        "{\"entries\": [}",
        "{\"entries\": []} x",
        "{\"entries\": []}}",
        "{\"entries\": [tru]}",
        "{\"entries\": [01]}",
        "{\"entries\": [1.]}",
        "{\"entries\": [-]}",
        "{\"entries\": [\"\\x\"]}",
        "{\"entries\": [\"tab\tinside\"]}",
        "{\"entries\": [\"\xFF\"]}",     // not UTF-8
        "\xEF\xBB\xBF{\"entries\": []}", // a byte-order mark is no JSON
        "[]",
        "\"entries\"",
        "12",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(entriesAsCompactJson(text), JsonDocumentException);
        EXPECT_THROW(withEntryAppended(text, "n", "c"), JsonDocumentException);
    }
}

TEST(PartyFileTest, MissingEntriesIsARangeViolation) {
    for (const std::string text : {"{}", R"({"Entries": []})"}) {
        SCOPED_TRACE(text);
        try {
            entriesAsCompactJson(text);
            ADD_FAILURE() << "no failure";
        } catch (const platform::RangeError& error) {
            EXPECT_EQ(error.message(), "Range violation");
        }
        EXPECT_THROW(withEntryAppended(text, "n", "c"), platform::RangeError);
    }
}

TEST(PartyFileTest, AppendingNeedsAnArray) {
    for (const std::string text : {R"({"entries": {}})", R"({"entries": [], "entries": "x"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(withEntryAppended(text, "n", "c"), JsonDocumentException);
    }
}

TEST(PartyFileTest, ParsesTextWithAndWithoutSpareCapacity) {
    std::string padded = ONE_ENTRY_FILE;
    padded.reserve(padded.size() + 64);
    std::string tight = ONE_ENTRY_FILE;
    tight.shrink_to_fit();
    for (const auto* text : {&padded, &tight}) {
        EXPECT_EQ(entriesAsCompactJson(*text), R"([{"comment":"c","name":"n"}])");
    }
}

// A file too large for a thread to keep its parser's memory, whose member names need unescaping
// and sorting: the names live in the parser's memory until the rewrite has sorted them.
TEST(PartyFileTest, RewritesLargeFilesWithEscapedNamesWhole) {
    std::string comment(3 * 1024 * 1024, 'x');
    std::string text = R"({"\u007a": 1, "entries": [")" + comment + R"("]})";
    EXPECT_EQ(withEntryAppended(text, "n", "c"), "{\n"
                                                 "    \"entries\": [\n"
                                                 "        \"" +
                                                     comment +
                                                     "\",\n"
                                                     "        {\n"
                                                     "            \"comment\": \"c\",\n"
                                                     "            \"name\": \"n\"\n"
                                                     "        }\n"
                                                     "    ],\n"
                                                     "    \"z\": 1\n"
                                                     "}");
}

// What reading a text gives: its result, or the kind of failure.
std::string outcomeOf(const std::function<std::string()>& read) {
    try {
        return "result: " + read();
    } catch (const platform::RangeError&) {
        return "range violation";
    } catch (const JsonDocumentException&) {
        return "JSON document refused";
    }
}

// Files in the service's own form are read by a shortcut; it must give exactly what the general
// reader gives. A blank before the root changes nothing in a JSON text but keeps it from the
// shortcut, so every text is read both ways: files as the service writes them, and each of
// them with one byte removed, replaced or added at every position, which makes texts that the
// shortcut must take or leave (broken ones, hand-edited ones, ones in its form).
TEST(PartyFileTest, FilesInTheServicesOwnFormReadAsAnyOther) {
    const NewEntry posted[] = {{"Ada", "cake/pie \"q\" \\\n\x01\x7F"}, {"caf\xC3\xA9", ""}};
    const std::string written[] = {
        newPartyFileText(),
        withEntriesAppended(newPartyFileText(), posted),
        withEntriesAppended(R"({"z": {"y": [1.5e3, -0, true, null], "x": {}}, "a": "\/",
                               "entries": [7, [], {"k": false}]})",
                            std::span(posted, 1)),
    };
    const std::string alphabet = std::string(" \n\"\\/,:{}[]0eu\x7F\x01\xC3\xA9", 19);
    std::vector<std::string> texts;
    for (const auto& text : written) {
        texts.push_back(text);
        for (std::size_t at = 0; at <= text.size(); ++at) {
            if (at < text.size()) {
                texts.push_back(text.substr(0, at) + text.substr(at + 1));
            }
            for (char c : alphabet) {
                texts.push_back(text.substr(0, at) + c + text.substr(at));
                if (at < text.size() && text[at] != c) {
                    texts.push_back(text.substr(0, at) + c + text.substr(at + 1));
                }
            }
        }
    }
    std::size_t accepted = 0;
    for (const auto& text : texts) {
        std::string get = outcomeOf([&] { return entriesAsCompactJson(text); });
        ASSERT_EQ(get, outcomeOf([&] { return entriesAsCompactJson(" " + text); })) << text;
        ASSERT_EQ(outcomeOf([&] { return withEntryAppended(text, "n", "c/\"d\""); }),
                  outcomeOf([&] { return withEntryAppended(" " + text, "n", "c/\"d\""); }))
            << text;
        accepted += get.starts_with("result");
    }
    // Both kinds are there in numbers.
    EXPECT_GT(accepted, texts.size() / 10);
    EXPECT_LT(accepted, texts.size() - texts.size() / 10);
}

// Runs `read` on a thread of its own, whose stack is the default size of a thread's, as a
// server worker's is.
std::exception_ptr failureOnThread(const std::function<void()>& read) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            read();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    return failure;
}

// Nesting as deep as a hand-edited file may make it costs its own request, never the process,
// and before the pretty rewrite multiplies the file (four blanks a level on every line below).
TEST(PartyFileTest, RefusesFilesNestedDeeperThanTheBound) {
    constexpr std::size_t DEEP = 100000;
    const std::string cases[] = {
        R"({"entries": [)" + nested(DEEP, "[", "", "]") + "]}",
        R"({"entries": [)" + nested(DEEP, R"({"a": )", "1", "}") + "]}",
        R"({"entries": [], "other": )" + nested(DEEP, "[", "", "]") + "}",
        R"({"other": )" + nested(DEEP, R"({"a": )", "1", "}") + R"(, "entries": []})",
        // 48 KB that the rewrite would have made 256 MB.
        R"({"entries": [)" + nested(8000, R"({"a":)", "1", "}") + "]}",
        // Just too deep, in the service's own form: the shortcut leaves it to the general reader.
        test_support::prettyNestedFile(MAX_NESTING_DEPTH + 1),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        for (const auto& read : std::vector<std::function<void()>>{
                 [&] { entriesAsCompactJson(text); },
                 [&] { withEntryAppended(text, "n", "c"); },
             }) {
            auto failure = failureOnThread(read);
            ASSERT_TRUE(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const JsonDocumentException& refused) {
                EXPECT_EQ(refused.message(),
                          "The party file nests objects and arrays deeper than 1000 levels.");
            }
        }
    }
}

TEST(PartyFileTest, ReadsFilesAsDeepAsTheBound) {
    // The root object is the first level, "entries" the second.
    std::string deepest = nested(MAX_NESTING_DEPTH - 2, "[", "", "]");
    std::string text = R"({"entries": [)" + deepest + "]}";
    EXPECT_EQ(entriesAsCompactJson(text), "[" + deepest + "]");
    // Rewritten in the service's own form, which reads as deep.
    std::string rewritten = withEntryAppended(text, "n", "c");
    EXPECT_EQ(entriesAsCompactJson(rewritten), "[" + deepest + R"(,{"comment":"c","name":"n"}])");
    EXPECT_EQ(entriesAsCompactJson(withEntryAppended(rewritten, "m", "d")),
              "[" + deepest + R"(,{"comment":"c","name":"n"},{"comment":"d","name":"m"}])");
}

} // namespace
} // namespace app::party_file
