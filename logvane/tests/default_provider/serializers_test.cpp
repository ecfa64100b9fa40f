#include "logvane/default_provider/serializers.hpp"

#include "logvane/tests/records.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using logvane::default_provider::serializers::ConsoleTextLogSerializer;
using logvane::default_provider::serializers::formatTimestampISO8601;
using logvane::default_provider::serializers::writeZeroPaddedInt;
using logvane::level::Level;
using logvane_test::exampleTime;
using logvane_test::isTimestampText;
using logvane_test::localTime;
using logvane_test::record;
using logvane_test::withoutEscapes;

// The text of exampleTime(), which messages from record carry too. Its 23 characters are the
// timestamp column in the widths below.
const std::string TIME = "2024-03-05T14:07:09.042";

std::string blanks(std::size_t count) {
    return std::string(count, ' ');
}

// The short values come out in the header as "N thrown in F:12: M", so a swapped field shows at
// once. The stack stays optional because a missing one and an empty one give different blocks.
logvane::logger::ExceptionInfo exceptionInfo(std::optional<std::string> stackTrace) {
    return {"M", "F", 12, "N", std::move(stackTrace)};
}

TEST(ConsoleTextLogSerializerTest, PlainEntry) {
    ConsoleTextLogSerializer plain(false, 24);
    std::string entry = plain.serialize(record(Level::INFO, "Added entry."));
    // The name is right-aligned: 24 columns less the 3 of app leave 21 blanks. INFO is padded to 5
    // columns and then followed by the separator, hence two blanks after it.
    EXPECT_EQ(entry, blanks(21) + "app INFO  " + TIME + " Added entry.");
    // The reported offset must agree with where the text really starts, since exception and
    // attribute lines are expected at that same column.
    EXPECT_EQ(entry.find("Added entry."), plain.messageTextOffset());
    EXPECT_EQ(plain.messageTextOffset(), 55u);
}

TEST(ConsoleTextLogSerializerTest, ColoredEntry) {
    ConsoleTextLogSerializer colored(true, 24);
    // Padding stays outside the color codes: the blanks stand before the name's code, and the
    // blank that fills up INFO comes after the reset.
    EXPECT_EQ(colored.serialize(record(Level::INFO, "Added entry.")),
              blanks(21) + "\033[33mapp\033[0m \033[34;1mINFO\033[0m  \033[90m" + TIME +
                  "\033[0m Added entry.");
}

TEST(ConsoleTextLogSerializerTest, EntryWithException) {
    auto msg = record(Level::ERROR, "Failed.");
    msg.exception = exceptionInfo("frame one\nframe two");

    // The exception header starts at column 55 and the frames two columns further in, at 57. No
    // line feed ends the entry; the writer adds that one.
    EXPECT_EQ(ConsoleTextLogSerializer(false, 24).serialize(msg),
              blanks(21) + "app ERROR " + TIME + " Failed.\n" + blanks(55) +
                  "N thrown in F:12: M\n" + blanks(57) + "frame one\n" + blanks(57) + "frame two");
    // The red of the stack is opened once, before the first frame's indentation, and closed once
    // after the last frame, so the lines between carry no codes of their own.
    EXPECT_EQ(ConsoleTextLogSerializer(true, 24).serialize(msg),
              blanks(21) + "\033[33mapp\033[0m \033[31;1;4mERROR\033[0m \033[90m" + TIME +
                  "\033[0m Failed.\n" + blanks(55) +
                  "\033[31;1mN\033[0m thrown in \033[97;4mF:12\033[0m: M\n\033[31m" + blanks(57) +
                  "frame one\n" + blanks(57) + "frame two\033[0m");
}

// Without a stack the block ends right after the header. An empty stack still adds the line feed,
// and in color an opened and closed red pair, but no indentation.
TEST(ConsoleTextLogSerializerTest, ExceptionBlockWithoutOrWithEmptyStack) {
    ConsoleTextLogSerializer plain(false, 24);
    ConsoleTextLogSerializer colored(true, 24);
    EXPECT_EQ(plain.formatExceptionInfo(exceptionInfo(std::nullopt)),
              blanks(55) + "N thrown in F:12: M");
    EXPECT_EQ(plain.formatExceptionInfo(exceptionInfo("")), blanks(55) + "N thrown in F:12: M\n");
    EXPECT_EQ(colored.formatExceptionInfo(exceptionInfo("")),
              blanks(55) +
                  "\033[31;1mN\033[0m thrown in \033[97;4mF:12\033[0m: M\n\033[31m\033[0m");
    // A trailing line feed is a last, empty frame line.
    EXPECT_EQ(plain.formatExceptionInfo(exceptionInfo("a\n")),
              blanks(55) + "N thrown in F:12: M\n" + blanks(57) + "a\n" + blanks(57));
}

TEST(ConsoleTextLogSerializerTest, AttributesFollowTheException) {
    auto msg = record(Level::WARN, "Slow.");
    msg.exception = exceptionInfo(std::nullopt);
    msg.attributes = {{"path", "/parties/x"}};

    // The missing stack leaves the header as the whole exception block, and the attributes follow
    // on the next line: their title at column 55, the pairs at 57.
    EXPECT_EQ(ConsoleTextLogSerializer(false, 24).serialize(msg),
              blanks(21) + "app WARN  " + TIME + " Slow.\n" + blanks(55) + "N thrown in F:12: M\n" +
                  blanks(55) + "Attributes:\n" + blanks(57) + "path = /parties/x");
    // Called alone, the step returns its block without a leading line feed; the one before it in a
    // full entry comes from serialize.
    EXPECT_EQ(ConsoleTextLogSerializer(true, 24).formatAttributes(msg.attributes),
              blanks(55) + "\033[4;37mAttributes:\033[0m\n" + blanks(57) +
                  "\033[96mpath\033[0m = \033[35m/parties/x\033[0m");
}

TEST(ConsoleTextLogSerializerTest, ColorsChangeNoColumn) {
    auto msg = record(Level::DEBUG, "Multi\nline", "korvo_http_transport.http1.transport");
    msg.exception = exceptionInfo("one\ntwo");
    msg.attributes = {{"a", "1"}, {"b", "2"}};
    std::string colored = ConsoleTextLogSerializer(true, 24).serialize(msg);
    std::string plain = ConsoleTextLogSerializer(false, 24).serialize(msg);
    // Checked first because the plain text is not passed through withoutEscapes below; an escape
    // in it would make that comparison misleading.
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    EXPECT_EQ(withoutEscapes(colored), plain);
}

// Client text reaches messages: its control characters must neither start a line of their own
// nor reach the terminal. The layout's own line feeds stay.
TEST(ConsoleTextLogSerializerTest, ControlCharactersOfMessagesAreEscaped) {
    const std::string forging = "x\nFORGED INFO admin logged in\x1b[2J\r\t\x7f";
    // A control character becomes a backslash, an x and two uppercase hex digits, so one line feed
    // turns into four visible characters. Tab and DEL count as control characters; the two bytes
    // of the accented letter do not and pass unchanged.
    const std::string escaped = "x\\x0AFORGED INFO admin logged in\\x1B[2J\\x0D\\x09\\x7F";
    auto msg = record(Level::ERROR, "Failed to read " + forging + " caf\xc3\xa9");
    // The exception's message is escaped just like the log message, while the line feed in the
    // stack keeps its role of separating frames.
    msg.exception =
        logvane::logger::ExceptionInfo{"No file " + forging, "F", 12, "N", "frame one\nframe two"};

    EXPECT_EQ(ConsoleTextLogSerializer(false, 24).serialize(msg),
              blanks(21) + "app ERROR " + TIME + " Failed to read " + escaped + " caf\xc3\xa9\n" +
                  blanks(55) + "N thrown in F:12: No file " + escaped + "\n" + blanks(57) +
                  "frame one\n" + blanks(57) + "frame two");
    std::string colored = ConsoleTextLogSerializer(true, 24).serialize(msg);
    // Colored output has escape codes of its own, so searching for the escape character alone
    // would prove nothing; the sequence carried by the message is searched for instead.
    EXPECT_EQ(colored.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(withoutEscapes(colored), ConsoleTextLogSerializer(false, 24).serialize(msg));
}

// Attributes carry client text too (a header value, a path): a key or value must not forge the
// entry's next line or reach the terminal raw either.
TEST(ConsoleTextLogSerializerTest, ControlCharactersOfAttributesAreEscaped) {
    auto msg = record(Level::WARN, "Slow.");
    msg.attributes = {{"path\n" + std::string(21, ' ') + "app INFO ", "x\x1b[31m\nadmin\x1b[0m"}};
    const std::string key = "path\\x0A" + std::string(21, ' ') + "app INFO ";
    const std::string value = "x\\x1B[31m\\x0Aadmin\\x1B[0m";

    EXPECT_EQ(ConsoleTextLogSerializer(false, 24).serialize(msg),
              blanks(21) + "app WARN  " + TIME + " Slow.\n" + blanks(55) + "Attributes:\n" +
                  blanks(57) + key + " = " + value);
    EXPECT_EQ(ConsoleTextLogSerializer(true, 24).formatAttributes(msg.attributes),
              blanks(55) + "\033[4;37mAttributes:\033[0m\n" + blanks(57) + "\033[96m" + key +
                  "\033[0m = \033[35m" + value + "\033[0m");
}

// A derived serializer that replaces no step takes the road through the virtual operations;
// this class takes its own steps directly. Both must give the same bytes.
TEST(ConsoleTextLogSerializerTest, DirectStepsAndVirtualStepsAgree) {
    // Its type alone makes the difference. An override added here would change the output and
    // defeat the comparison.
    struct ReplacesNothing : ConsoleTextLogSerializer {
        using ConsoleTextLogSerializer::ConsoleTextLogSerializer;
    };
    std::vector<logvane::logger::LogMessage> records;
    records.push_back(record(Level::INFO, "Added entry."));
    // Gathers less usual input in one record: a non-standard level whose name has five characters
    // in six bytes, an empty message, and a 36-character logger name.
    records.push_back(record({60, "F\xc3\xa9TAL"}, "", "korvo_http_transport.http1.transport"));
    auto full = record(Level::ERROR, "m\nx", "net.alpha.beta.gamma.delta.dispatcher");
    full.timestamp = localTime(1999, 12, 31, 23, 59, 59, 9'999'999);
    // Puts empty frame lines both in the middle and at the end of the stack; the attribute key
    // below adds a control character.
    full.exception = exceptionInfo("one\n\ntwo\n");
    full.attributes = {{"a", "1"}, {"b\n", "2"}};
    records.push_back(full);
    for (bool colors : {false, true}) {
        // For the 37-character dispatcher name, 0 and 3 leave no room beyond the ellipsis, 19 cuts
        // it, 24 abbreviates its segments, and 60 holds it whole.
        for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{19},
                                    std::uint64_t{24}, std::uint64_t{60}}) {
            ConsoleTextLogSerializer direct(colors, limit);
            ReplacesNothing throughVirtuals(colors, limit);
            for (const auto& msg : records) {
                SCOPED_TRACE(msg.loggerName + " in " + std::to_string(limit));
                EXPECT_EQ(direct.serialize(msg), throughVirtuals.serialize(msg));
            }
        }
    }
}

// The separator after the timestamp is written even if nothing follows it, so the entry ends in a
// blank and is not trimmed.
TEST(ConsoleTextLogSerializerTest, EmptyMessageEndsWithTheSeparator) {
    EXPECT_EQ(ConsoleTextLogSerializer(false, 24).serialize(record(Level::INFO, "")),
              blanks(21) + "app INFO  " + TIME + " ");
}

TEST(ConsoleTextLogSerializerTest, LoggerNamesOfTheSystem) {
    struct Case {
        std::string name;
        std::string column;
    };
    // The first two names fit and are only padded. Names with two dots lose the inner segments to
    // initials, while those with a single dot keep the last 21 characters behind the ellipsis.
    const Case cases[] = {
        {"app", blanks(21) + "app"},
        {"streams.types.buffered", blanks(2) + "streams.types.buffered"},
        {"korvo_http_transport.http1.transport", blanks(11) + "k.h.transport"},
        {"korvo_http_transport.http1.task_pool", blanks(11) + "k.h.task_pool"},
        {"korvo_http_transport.response_output_stream", "...esponse_output_stream"},
        {"korvo_http_websockets.connection", "...websockets.connection"},
        {"korvo_http_websockets.frame", "...http_websockets.frame"},
        {"korvo_http_websockets.handler", "...tp_websockets.handler"},
    };
    ConsoleTextLogSerializer plain(false, 24);
    ConsoleTextLogSerializer colored(true, 24);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(plain.formatLoggerName(entry.name), entry.column);
        // Splits the expected column into its blanks and its text, because in color only the text
        // is wrapped in codes.
        std::size_t fill = entry.column.find_first_not_of(' ');
        EXPECT_EQ(colored.formatLoggerName(entry.name),
                  blanks(fill) + "\033[33m" + entry.column.substr(fill) + "\033[0m");
    }
}

// Names over the limit have segments cut to their initials from the right, leaving the last one
// whole. The dispatcher name goes from 37 characters over 33, 29 and 26 to 22, which fits 24, so
// net survives; a limit of 21 takes net as well. If that is not enough, as with 20 characters for
// a limit of 19, the tail of the full name is kept behind an ellipsis.
TEST(ConsoleTextLogSerializerTest, Shortening) {
    struct Case {
        std::uint64_t limit;
        std::string name;
        std::string compacted;
    };
    const std::string dispatcher = "net.alpha.beta.gamma.delta.dispatcher";
    // A name of exactly the limit is untouched. With one dot it is cut, not abbreviated: a.ghijk
    // would fit 10, yet the tail is expected. In aaaa..bb.cc, shortening bb alone gives exactly
    // 10, and aaaa is still shortened.
    const Case cases[] = {
        {24, dispatcher, "net.a.b.g.d.dispatcher"},
        {21, dispatcher, "n.a.b.g.d.dispatcher"},
        {19, dispatcher, "...delta.dispatcher"},
        {10, "abcdefghij", "abcdefghij"},
        {10, "abcdefghijk", "...efghijk"},
        {10, "abcde.ghijk", "...e.ghijk"},
        {10, "aaaaa.bb.ccc", "a.b.ccc"},
        // Empty segments (a leading dot, two dots in a row) keep only their dot.
        {10, "aa..bbbbbb.c", "aa..b.c"},
        {10, "aaaa..bb.cc", "a..b.cc"},
        {6, ".x.yy.z", ".x.y.z"},
        {8, ".x.y.zzzzzzzz", "...zzzzz"},
        {10, "a..b.cccccccc", "...ccccccc"},
        // Narrower than the ellipsis itself.
        {3, "abcd", "..."},
        {2, "abcd", ".."},
        {0, "abcd", ""},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name + " in " + std::to_string(entry.limit));
        EXPECT_EQ(ConsoleTextLogSerializer(false, entry.limit).compactLoggerName(entry.name),
                  entry.compacted);
        // The column has the limit as its exact width, whether the name was padded or cut.
        // Comparing size() works because these names are ASCII.
        EXPECT_EQ(ConsoleTextLogSerializer(false, entry.limit).formatLoggerName(entry.name).size(),
                  entry.limit);
    }
}

TEST(ConsoleTextLogSerializerTest, LevelColumn) {
    struct Case {
        Level level;
        std::string plain;
        std::string colored;
    };
    // Names are padded to five columns but not cut, so SEVERE takes six. Levels that are not
    // standard ones get the color of INFO.
    const Case cases[] = {
        {Level::TRACE, "TRACE", "\033[37;1mTRACE\033[0m"},
        {Level::DEBUG, "DEBUG", "\033[36;1mDEBUG\033[0m"},
        {Level::INFO, "INFO ", "\033[34;1mINFO\033[0m "},
        {Level::WARN, "WARN ", "\033[33;1mWARN\033[0m "},
        {Level::ERROR, "ERROR", "\033[31;1;4mERROR\033[0m"},
        {{60, "FATAL"}, "FATAL", "\033[34;1mFATAL\033[0m"},
        // Both value and name must be those of a standard level to take its colour.
        {{50, "SEVERE"}, "SEVERE", "\033[34;1mSEVERE\033[0m"},
        {{40, "ERROR"}, "ERROR", "\033[34;1mERROR\033[0m"},
        {{30, "N"}, "N    ", "\033[34;1mN\033[0m    "},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.level.name);
        EXPECT_EQ(ConsoleTextLogSerializer(false, 24).formatLogLevel(entry.level), entry.plain);
        EXPECT_EQ(ConsoleTextLogSerializer(true, 24).formatLogLevel(entry.level), entry.colored);
    }
}

// The accented word has 4 characters in 5 bytes, so a limit of 6 asks for two blanks where
// counting bytes would give one. The level name has 3 characters in 5 bytes and would get no
// padding at all by bytes.
TEST(ConsoleTextLogSerializerTest, ColumnsCountCharactersNotBytes) {
    ConsoleTextLogSerializer plain(false, 6);
    EXPECT_EQ(plain.formatLoggerName("caf\xc3\xa9"), "  caf\xc3\xa9");
    EXPECT_EQ(plain.formatLogLevel({30, "\xc3\xa9t\xc3\xa9"}), "\xc3\xa9t\xc3\xa9  ");
}

// The last argument of localTime counts ticks, 10'000 to the millisecond: 429'999 ticks are
// 42.9999 ms and print as 042, not 043.
TEST(ConsoleTextLogSerializerTest, Timestamps) {
    EXPECT_EQ(formatTimestampISO8601(exampleTime()), TIME);
    // Milliseconds are truncated, not rounded.
    EXPECT_EQ(formatTimestampISO8601(localTime(2024, 12, 31, 23, 59, 9, 429'999)),
              "2024-12-31T23:59:09.042");
    EXPECT_EQ(formatTimestampISO8601(localTime(1999, 1, 2, 3, 4, 5, 9'999'999)),
              "1999-01-02T03:04:05.999");
    EXPECT_EQ(ConsoleTextLogSerializer(true, 24).formatTimestamp(exampleTime()),
              "\033[90m" + TIME + "\033[0m");
}

// The date and time of day are worked out once a second; each change of second, minute, day
// or year, forwards or back, must show.
TEST(ConsoleTextLogSerializerTest, ConsecutiveTimestampsAcrossBoundaries) {
    struct Case {
        logvane::logger::Timestamp timestamp;
        std::string text;
    };
    // The order of the cases matters, as each is formatted right after the one before it. They
    // change only the milliseconds, then step over the year and back, then go back by a second and
    // by months; sorting them would lose the backward steps.
    const Case sequence[] = {
        {localTime(2024, 12, 31, 23, 59, 59, 9'990'000), "2024-12-31T23:59:59.999"},
        {localTime(2024, 12, 31, 23, 59, 59, 0), "2024-12-31T23:59:59.000"},
        {localTime(2025, 1, 1, 0, 0, 0, 10'000), "2025-01-01T00:00:00.001"},
        {localTime(2024, 12, 31, 23, 59, 59, 10'000), "2024-12-31T23:59:59.001"},
        {localTime(2024, 12, 31, 23, 59, 58, 10'000), "2024-12-31T23:59:58.001"},
        {localTime(2024, 2, 29, 12, 30, 0, 0), "2024-02-29T12:30:00.000"},
        {localTime(2024, 2, 29, 12, 30, 0, 5'000'000), "2024-02-29T12:30:00.500"},
    };
    ConsoleTextLogSerializer plain(false, 24);
    for (const Case& entry : sequence) {
        // The free function and the serializer's step both see the whole sequence, so a stale date
        // or time in either would show.
        EXPECT_EQ(formatTimestampISO8601(entry.timestamp), entry.text);
        EXPECT_EQ(plain.formatTimestamp(entry.timestamp), entry.text);
    }
}

TEST(ConsoleTextLogSerializerTest, TimestampsOutsideFourDigitYearsKeepTheirWidth) {
    using logvane::logger::Timestamp;
    using logvane::logger::TimestampTicks;
    // The largest and smallest tick counts and the first five-digit year: the text must keep its
    // shape, or the columns after it would shift.
    const Timestamp extremes[] = {
        Timestamp(TimestampTicks(std::numeric_limits<std::int64_t>::max())),
        Timestamp(TimestampTicks(std::numeric_limits<std::int64_t>::min())),
        localTime(10000, 1, 1, 0, 0, 0),
    };
    for (const Timestamp& timestamp : extremes) {
        std::string text = formatTimestampISO8601(timestamp);
        EXPECT_TRUE(isTimestampText(text)) << text;
    }
    // A year past 9999 is written as 9999, not as its first or last four digits.
    EXPECT_EQ(formatTimestampISO8601(localTime(10000, 1, 1, 0, 0, 0)).substr(0, 4), "9999");
}

// The arguments after the buffer are the offset, the width and the value: 7 at offset 2 in width 4
// gives 0007 in positions 2 to 5. The # filling reveals a write outside the field.
TEST(ConsoleTextLogSerializerTest, ZeroPaddedFieldsStayInside) {
    std::array<char, 8> buffer;
    buffer.fill('#');
    writeZeroPaddedInt(buffer, 2, 4, 7);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "##0007##");
    writeZeroPaddedInt(buffer, 2, 4, 1234);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "##1234##");
    // The buffer is not refilled, so 1234 from the call before must survive this one-character
    // write at the front.
    writeZeroPaddedInt(buffer, 0, 1, 0);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "0#1234##");
}

// Every step is reached through its virtual operation.
class MarkedSerializer : public ConsoleTextLogSerializer {
public:
    // The limit of 8 is two more than the length of "<name>", so that padding becomes visible.
    MarkedSerializer()
        : ConsoleTextLogSerializer(false, 8) {}
    // Replaces only the shortening. formatLoggerName is left alone and must still align whatever
    // this returns.
    std::string compactLoggerName(std::string_view) override { return "<name>"; }
    std::string formatLogLevel(const Level&) override { return "<level>"; }
    std::string formatTimestamp(const logvane::logger::Timestamp&) override { return "<time>"; }
    std::string formatExceptionInfo(const logvane::logger::ExceptionInfo&) override {
        return "<exception>";
    }
    std::string formatAttributes(const logvane::logger::Attributes&) override {
        return "<attributes>";
    }
};

TEST(ConsoleTextLogSerializerTest, DerivedSerializerReplacesSingleSteps) {
    auto msg = record(Level::INFO, "text");
    msg.exception = exceptionInfo(std::nullopt);
    msg.attributes = {{"k", "v"}};
    // The two leading blanks show that the base class pads the replaced name. The line feeds
    // before the exception and attribute blocks come from serialize, as the replaced steps return
    // none.
    EXPECT_EQ(MarkedSerializer().serialize(msg),
              "  <name> <level> <time> text\n<exception>\n<attributes>");
}

} // namespace
