/*
 * Pins down the rules of a map from exact string keys to lists of values: keys in byte order,
 * values in the order they were added. Most tests fill a map through one helper that calls `add`,
 * and a second helper records what `opApply` visits. Maps from the builder and from associative
 * arrays are compared with such `add`-filled maps, so the ways of filling one must agree.
 */
#include "korvo_http_primitives/multivalue_map.hpp"
#include "platform/exception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using korvo_http_primitives::multivalue_map::MultiValueMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The order of `pairs` is the order of insertion, and a repeated key gathers its values in one
// list.
MultiValueMap mapOf(const Pairs& pairs) {
    MultiValueMap map;
    for (const auto& [key, value] : pairs) {
        map.add(key, value);
    }
    return map;
}

Pairs visitAll(const MultiValueMap& map) {
    Pairs visited;
    // A visitor that returns 0 lets the visit run to its end, and `opApply` must then return 0 as
    // well. This is an EXPECT because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(map.opApply([&visited](const std::string& key, const std::string& value) {
        visited.emplace_back(key, value);
        return 0;
    }),
              0);
    return visited;
}

// Keys sort as unsigned bytes whatever the order of the calls: upper case before lower case,
// a prefix before its extensions, the empty key first.
TEST(MultiValueMapTest, KeepsKeysInByteOrder) {
    struct Case {
        const char* name;
        Pairs added;
        std::vector<std::string> keys;
    };
    // In the last row 0xC3 is 195 as an unsigned byte and sorts after "z" at 122; compared as a
    // signed char it would be negative and come first.
    const Case cases[] = {
        {"response headers",
         {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "*"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Content-Type", "application/json"},
          {"Content-Length", "2"}},
         {"Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
          "Access-Control-Allow-Origin", "Content-Length", "Content-Type"}},
        {"prefix first",
         {{"Accept-Encoding", "gzip"}, {"Accept", "*/*"}},
         {"Accept", "Accept-Encoding"}},
        {"case distinct",
         {{"accept", "a"}, {"Accept", "b"}, {"ACCEPT", "c"}},
         {"ACCEPT", "Accept", "accept"}},
        {"empty key first", {{"a", "1"}, {"", "2"}}, {"", "a"}},
        {"bytes unsigned", {{"\xC3\xA9", "1"}, {"z", "2"}}, {"z", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiValueMap map = mapOf(c.added);
        EXPECT_EQ(map.keys(), c.keys);
        EXPECT_EQ(map.length(), c.keys.size());
        // Ties the search to the sorted order: each key must be found at the position where `keys`
        // lists it.
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(map.indexOf(c.keys[i]), static_cast<std::int64_t>(i));
        }
    }
}

TEST(MultiValueMapTest, KeepsValuesInInsertionOrderPerExactKey) {
    MultiValueMap map = mapOf({{"Accept", "a"}, {"accept", "x"}, {"Accept", "b"}, {"Accept", "a"}});
    // A repeated value is kept, not merged, and "accept" has a list of its own.
    EXPECT_THAT(map.getAll("Accept"), ElementsAre("a", "b", "a"));
    EXPECT_THAT(map.getAll("accept"), ElementsAre("x"));
    EXPECT_EQ(map.getFirst("Accept").orElse("none"), "a");
    EXPECT_EQ(map["accept"], "x");
    EXPECT_TRUE(map.contains("Accept"));
    EXPECT_FALSE(map.contains("ACCEPT"));

    auto entry = map.getEntry("Accept");
    // Stops the test when nothing was found, since `value` would then be a default entry and the
    // checks below would say nothing.
    ASSERT_FALSE(entry.isNull);
    EXPECT_EQ(entry.value.key, "Accept");
    EXPECT_THAT(entry.value.values, ElementsAre("a", "b", "a"));

    // getEntry and getAll hand out copies; opIndex() is the list itself.
    entry.value.values.clear();
    map.getAll("Accept").clear();
    // "A" sorts before "a", so the front entry is "Accept" and "c" lands in its list.
    map.opIndex().front().values.push_back("c");
    EXPECT_THAT(map.getAll("Accept"), ElementsAre("a", "b", "a", "c"));
}

TEST(MultiValueMapTest, EmptyMapAndAbsentKeys) {
    MultiValueMap map;
    EXPECT_EQ(map.indexOf(""), -1);
    EXPECT_EQ(map.length(), 0u);
    EXPECT_THAT(map.keys(), IsEmpty());
    EXPECT_THAT(map.getAll("a"), IsEmpty());
    EXPECT_TRUE(map.getFirst("a").isNull);
    EXPECT_TRUE(map.getEntry("a").isNull);
    EXPECT_EQ(map.toString(), "");
    EXPECT_THAT(visitAll(map), IsEmpty());

    // A key between, before and after the present ones is absent too.
    map = mapOf({{"b", "1"}, {"d", "2"}, {"f", "3"}});
    // "B" differs from a present key only in case, and the empty key sorts before all of them.
    for (const char* absent : {"a", "c", "e", "g", "B", ""}) {
        EXPECT_EQ(map.indexOf(absent), -1) << absent;
    }
}

TEST(MultiValueMapTest, IndexWithAbsentKeyThrowsNamingTheKey) {
    MultiValueMap map = mapOf({{"Accept", "a"}});
    try {
        (void)map["Host"];
        // Without this, a lookup that returned quietly would pass the test, as the check on the
        // message runs only in the handler below.
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.message(), "No values exist for key Host.");
    }
}

TEST(MultiValueMapTest, RemoveKeepsTheRestInOrder) {
    struct Case {
        const char* name;
        Pairs added;
        const char* removed;
        std::vector<std::string> keys;
    };
    // The rows remove at both ends and in the middle, where the later keys have to close the gap.
    // The "only key" row has two values, and both must go with their key; removing an absent key
    // must change nothing.
    const Case cases[] = {
        {"only key", {{"a", "1"}, {"a", "2"}}, "a", {}},
        {"absent key", {{"a", "1"}, {"c", "2"}}, "b", {"a", "c"}},
        {"middle key", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "b", {"a", "c"}},
        {"first key", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "a", {"b", "c"}},
        {"last key", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "c", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiValueMap map = mapOf(c.added);
        map.remove(c.removed);
        EXPECT_EQ(map.keys(), c.keys);
        EXPECT_THAT(map.getAll(c.removed), IsEmpty());
    }
    MultiValueMap map = mapOf({{"a", "1"}, {"b", "2"}});
    map.clear();
    EXPECT_EQ(map.length(), 0u);
}

TEST(MultiValueMapTest, OpApplyVisitsEveryPairAndStopsAtFirstNonZero) {
    MultiValueMap map = mapOf({{"b", "3"}, {"a", "1"}, {"a", "2"}});
    // Key order decides between entries and insertion order within one, so "b" comes last although
    // it was added first.
    EXPECT_EQ(visitAll(map), (Pairs{{"a", "1"}, {"a", "2"}, {"b", "3"}}));

    int calls = 0;
    // The non-zero result must come back unchanged, and the single call shows that even the second
    // value of "a" was not visited.
    EXPECT_EQ(map.opApply([&calls](const std::string&, const std::string&) {
        ++calls;
        return 7;
    }),
              7);
    EXPECT_EQ(calls, 1);

    // Stopping inside an entry's values skips the rest of them and every later key.
    Pairs visited;
    // A negative result stops the visit too. The pair that caused the stop has already been
    // recorded, so "2" is in the list and "b" is not.
    EXPECT_EQ(map.opApply([&visited](const std::string& key, const std::string& value) {
        visited.emplace_back(key, value);
        return value == "2" ? -1 : 0;
    }),
              -1);
    EXPECT_EQ(visited, (Pairs{{"a", "1"}, {"a", "2"}}));

    std::vector<std::string> keys;
    // Iterating the map yields one entry per key with its whole list, unlike `opApply`, which
    // yields one pair per value: two rounds here against three pairs above.
    for (const auto& [key, values] : map) {
        keys.push_back(key + "=" + std::to_string(values.size()));
    }
    EXPECT_THAT(keys, ElementsAre("a=2", "b=1"));
}

TEST(MultiValueMapTest, BuilderKeepsFirstAppearanceOrderUntilBuild) {
    MultiValueMap::Builder builder;
    builder.add("b", "1").add("a", "2").add("b", "3");
    // Positions in the builder follow first appearance, so "b" is at 0 although "a" sorts before
    // it. After `build` the same key is found at 1.
    EXPECT_EQ(builder.indexOf("b"), 0);
    EXPECT_EQ(builder.indexOf("a"), 1);
    EXPECT_EQ(builder.indexOf("c"), -1);

    MultiValueMap map = builder.build();
    EXPECT_THAT(map.keys(), ElementsAre("a", "b"));
    EXPECT_THAT(map.getAll("b"), ElementsAre("1", "3"));
    // The built map searches like any other.
    EXPECT_EQ(map.indexOf("b"), 1);
    // Whole maps are compared, so the builder must give the same keys and value lists as plain
    // `add` calls in that order.
    EXPECT_EQ(map, mapOf({{"b", "1"}, {"a", "2"}, {"b", "3"}}));
}

TEST(MultiValueMapTest, AssociativeArraysConvertBothWays) {
    // An unordered map has no order to pass on, so the sorted keys must come from the conversion.
    // The key with an empty list is expected to vanish, and it is therefore missing from the way
    // back as well.
    MultiValueMap map = MultiValueMap::fromAssociativeArray(
        std::unordered_map<std::string, std::vector<std::string>>{
            {"b", {"1", "2"}}, {"a", {"3"}}, {"empty", {}}});
    EXPECT_THAT(map.keys(), ElementsAre("a", "b"));
    EXPECT_THAT(map.getAll("b"), ElementsAre("1", "2"));
    EXPECT_EQ(map.asAssociativeArray(), (std::unordered_map<std::string, std::vector<std::string>>{
                                            {"a", {"3"}}, {"b", {"1", "2"}}}));

    // The second overload takes a single text per key, and each becomes a list of one value.
    MultiValueMap single = MultiValueMap::fromAssociativeArray(
        std::unordered_map<std::string, std::string>{{"y", "1"}, {"x", "2"}});
    EXPECT_EQ(single, mapOf({{"x", "2"}, {"y", "1"}}));
}

TEST(MultiValueMapTest, TextForms) {
    MultiValueMap map = mapOf({{"Accept", "a"}, {"Accept", "b"}, {"Host", "h\"q"}});
    EXPECT_EQ(map.getEntry("Accept").value.toString(), R"("Accept": "a", "b")");
    // A line break stands between entries but not after the last, and the quote inside the value
    // is expected as it is, without an escape.
    EXPECT_EQ(map.toString(), "\"Accept\": \"a\", \"b\"\n\"Host\": \"h\"q\"");

    // Values must be well-formed UTF-8; keys are copied unchecked.
    EXPECT_EQ(mapOf({{"\xFF", "\xC3\xA9"}}).toString(), "\"\xFF\": \"\xC3\xA9\"");
    // Each value breaks UTF-8 differently: a byte that never occurs, a lead byte without its
    // continuation, an overlong zero, an encoded surrogate (U+D800) and a code point beyond
    // U+10FFFF.
    for (const char* value : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW((void)mapOf({{"k", value}}).toString(), platform::Exception) << value;
    }
}

} // namespace
