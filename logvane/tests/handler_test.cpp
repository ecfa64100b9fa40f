/*
 * Checks how log records travel through the handlers: serialized once and given to writers,
 * dropped, cached, fanned out, filtered, or chosen by level. Small test doubles stand at the ends
 * of these paths and either remember what reached them or throw. Handlers that pass records on are
 * checked through a shared journal, which shows order as well as delivery, or through a cache that
 * is counted. Failures are treated in two ways here: SerializingLogHandler reports ordinary
 * exceptions on standard error and carries on, while MultiLogHandler lets them out.
 */
#include "logvane/handler.hpp"

#include "logvane/default_provider/serializers.hpp"
#include "logvane/tests/capture.hpp"
#include "logvane/tests/records.hpp"
#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace logvane::handler;
using logvane::default_provider::serializers::ConsoleTextLogSerializer;
using logvane::level::Level;
using logvane::logger::LogMessage;
using logvane_test::captureOutput;
using logvane_test::record;

// Remembers the order in which records reached it, by name, in a shared journal.
class JournalHandler : public LogHandler {
public:
    JournalHandler(std::string name, std::shared_ptr<std::vector<std::string>> journal)
        : name_(std::move(name))
        , journal_(std::move(journal)) {}
    void handle(const LogMessage& msg) override { journal_->push_back(name_ + ":" + msg.message); }

private:
    std::string name_;
    // Shared among several handlers of one test, so that entries such as "a:m" and "b:m" show the
    // order between handlers and not just within one.
    std::shared_ptr<std::vector<std::string>> journal_;
};

// Fails with an ordinary standard exception, to show whether a composite handler catches it.
class ThrowingHandler : public LogHandler {
public:
    void handle(const LogMessage&) override { throw std::runtime_error("handler failed"); }
};

class CountingSerializer : public logvane::writer::LogSerializer {
public:
    // Counts calls to serialize, since equal texts at two writers would not reveal that the work
    // was done twice.
    int calls = 0;
    std::string serialize(const LogMessage& msg) override {
        ++calls;
        return "<" + msg.message + ">";
    }
};

class ThrowingSerializer : public logvane::writer::LogSerializer {
public:
    std::string serialize(const LogMessage&) override { throw std::runtime_error("bad record"); }
};

// Fails by an assertion, the kind of error that the handler must let through, unlike the exception
// of ThrowingSerializer.
class FatalSerializer : public logvane::writer::LogSerializer {
public:
    std::string serialize(const LogMessage&) override { platform::assertFailure("broken"); }
};

class RecordingWriter : public logvane::writer::LogWriter {
public:
    std::vector<std::string> lines;
    void write(const LogMessage&, std::string_view serialized) override {
        // Copies the text into a string of its own. The view points into a buffer that serves
        // later records too, so keeping the view would not preserve this entry.
        lines.emplace_back(serialized);
    }
};

// Stands for an output that has gone; its message must turn up in the handler's report.
class ThrowingWriter : public logvane::writer::LogWriter {
public:
    void write(const LogMessage&, std::string_view) override {
        throw platform::IOException("Broken pipe");
    }
};

TEST(SerializingLogHandlerTest, SerializesOnceForEveryWriter) {
    auto serializer = std::make_shared<CountingSerializer>();
    auto first = std::make_shared<RecordingWriter>();
    auto second = std::make_shared<RecordingWriter>();
    SerializingLogHandler handler(serializer, {first, second});
    handler.handle(record(Level::INFO, "a"));
    EXPECT_EQ(serializer->calls, 1);
    EXPECT_EQ(first->lines, std::vector<std::string>{"<a>"});
    EXPECT_EQ(second->lines, std::vector<std::string>{"<a>"});

    // Serialization does not depend on there being a writer: with an empty list the count still
    // rises from 1 to 2.
    SerializingLogHandler withoutWriters(serializer, {});
    withoutWriters.handle(record(Level::INFO, "b"));
    EXPECT_EQ(serializer->calls, 2);
}

// Entry texts pass from one record to the next in the same buffers: each must stand alone, also
// when a writer logs while it writes.
TEST(SerializingLogHandlerTest, EachEntryTextStandsAlone) {
    class LoggingWriter : public logvane::writer::LogWriter {
    public:
        // Leads to a different handler with a writer of its own, so the inner record does not come
        // back to this writer.
        std::shared_ptr<LogHandler> nested;
        std::vector<std::string> lines;
        void write(const LogMessage& msg, std::string_view serialized) override {
            // The nested call runs before the outer text is stored. If it reused the buffer behind
            // serialized, the line kept below would hold the wrong text.
            if (msg.message == "outer") {
                nested->handle(record(Level::WARN, "inner"));
            }
            lines.emplace_back(serialized);
        }
    };
    auto serializer = std::make_shared<ConsoleTextLogSerializer>(false, 24);
    auto inner = std::make_shared<RecordingWriter>();
    auto writer = std::make_shared<LoggingWriter>();
    // Both handlers share one serializer, so its state is also in use by two entries at once.
    writer->nested = std::make_shared<SerializingLogHandler>(
        serializer, std::vector<std::shared_ptr<logvane::writer::LogWriter>>{inner});
    SerializingLogHandler handler(serializer, {writer});
    // A long entry goes before a short one, so that leftovers of the 300 characters would show up
    // in the second text. The third triggers the nested record.
    const LogMessage records[] = {record(Level::INFO, std::string(300, 'x')),
                                  record(Level::INFO, "short"), record(Level::INFO, "outer")};
    std::vector<std::string> expected;
    for (const LogMessage& msg : records) {
        handler.handle(msg);
        // A new serializer for each expected text keeps the expectation free of any state carried
        // over between records.
        expected.push_back(ConsoleTextLogSerializer(false, 24).serialize(msg));
    }
    EXPECT_EQ(writer->lines, expected);
    EXPECT_EQ(inner->lines, std::vector<std::string>{ConsoleTextLogSerializer(false, 24).serialize(
                                record(Level::WARN, "inner"))});
}

TEST(SerializingLogHandlerTest, FailingWriterIsReportedAndSkipped) {
    auto first = std::make_shared<RecordingWriter>();
    auto third = std::make_shared<RecordingWriter>();
    // The failing writer stands in the middle, so that both the writer before it and the one after
    // it can be checked.
    SerializingLogHandler handler(std::make_shared<CountingSerializer>(),
                                  {first, std::make_shared<ThrowingWriter>(), third});
    auto output = captureOutput([&] { handler.handle(record(Level::INFO, "a")); });
    EXPECT_EQ(output.standardError, "Failed to write log message: Broken pipe\n");
    EXPECT_EQ(first->lines, std::vector<std::string>{"<a>"});
    EXPECT_EQ(third->lines, std::vector<std::string>{"<a>"});
}

// The report takes the exception's own message. With no text to hand on, the writer must not be
// called, not even with an empty entry.
TEST(SerializingLogHandlerTest, FailingSerializerIsReportedAndNothingWritten) {
    auto writer = std::make_shared<RecordingWriter>();
    SerializingLogHandler handler(std::make_shared<ThrowingSerializer>(), {writer});
    auto output = captureOutput([&] { handler.handle(record(Level::INFO, "a")); });
    EXPECT_EQ(output.standardError, "Failed to serialize log message: bad record\n");
    EXPECT_TRUE(writer->lines.empty());
}

// An AssertError is not an ordinary logging failure: it must leave handle unchanged and without a
// report on standard error.
TEST(SerializingLogHandlerTest, ErrorKindIsNotReported) {
    SerializingLogHandler handler(std::make_shared<FatalSerializer>(), {});
    bool passedThrough = false;
    auto output = captureOutput([&] {
        // Caught inside the lambda so that captureOutput returns normally and its output can still
        // be checked.
        try {
            handler.handle(record(Level::INFO, "a"));
        } catch (const platform::AssertError&) {
            passedThrough = true;
        }
    });
    EXPECT_TRUE(passedThrough);
    EXPECT_EQ(output.standardError, "");
}

TEST(DiscardingLogHandlerTest, AcceptsAnything) {
    DiscardingLogHandler handler;
    EXPECT_NO_THROW(handler.handle(record(Level::ERROR, "a")));
}

TEST(CachingLogHandlerTest, KeepsRecordsUntilReset) {
    CachingLogHandler cache;
    EXPECT_TRUE(cache.empty());
    for (const char* message : {"one", "two", "three"}) {
        cache.handle(record(Level::INFO, message));
    }
    EXPECT_EQ(cache.messageCount(), 3u);
    EXPECT_FALSE(cache.empty());
    // Held by value, so neither the fourth record nor the reset may change it: it keeps the three
    // records from before.
    std::vector<LogMessage> before = cache.getMessages();
    cache.handle(record(Level::INFO, "four"));
    cache.reset();
    EXPECT_EQ(cache.messageCount(), 0u);
    EXPECT_TRUE(cache.empty());
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].message, "one");
    EXPECT_EQ(before[2].message, "three");
}

TEST(MultiLogHandlerTest, PassesToEveryHandlerInOrder) {
    auto journal = std::make_shared<std::vector<std::string>>();
    auto a = std::make_shared<JournalHandler>("a", journal);
    MultiLogHandler multi({std::make_shared<JournalHandler>("first", journal)});
    // addHandler returns the same object, so calls can be chained. Adding a twice is allowed and
    // makes it receive the record twice, once at each place in the order.
    multi.addHandler(a).addHandler(std::make_shared<JournalHandler>("b", journal)).addHandler(a);
    multi.handle(record(Level::INFO, "m"));
    EXPECT_EQ(*journal, (std::vector<std::string>{"first:m", "a:m", "b:m", "a:m"}));
}

// Unlike the writers of a SerializingLogHandler, handlers here are not isolated: the first
// exception reaches the caller and later handlers get nothing.
TEST(MultiLogHandlerTest, FailureStopsTheRest) {
    auto journal = std::make_shared<std::vector<std::string>>();
    MultiLogHandler multi(
        {std::make_shared<ThrowingHandler>(), std::make_shared<JournalHandler>("after", journal)});
    EXPECT_THROW(multi.handle(record(Level::INFO, "m")), std::runtime_error);
    EXPECT_TRUE(journal->empty());
}

// The predicate answers true for records to pass on; the others vanish without an error.
TEST(FilterLogHandlerTest, PassesOnlyAcceptedRecords) {
    auto journal = std::make_shared<std::vector<std::string>>();
    FilterLogHandler filter(std::make_shared<JournalHandler>("h", journal),
                            [](const LogMessage& msg) { return msg.message.starts_with("keep"); });
    filter.handle(record(Level::INFO, "keep this"));
    filter.handle(record(Level::INFO, "drop this"));
    EXPECT_EQ(*journal, std::vector<std::string>{"h:keep this"});
}

TEST(LevelMappedLogHandlerTest, Ranges) {
    struct Case {
        const char* mapping;
        // Adds the mapping under test. The lambdas capture nothing, so they convert to a plain
        // function pointer.
        void (*add)(LevelMappedLogHandler&, std::shared_ptr<LogHandler>);
        std::vector<std::int32_t> passing;
        std::vector<std::int32_t> dropped;
    };
    const Case cases[] = {
        {"exact INFO",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) {
             // The name differs on purpose: only the value 30 decides, as the records sent below
             // are named L.
             h.addLevelMapping({30, "NOT INFO"}, to);
         },
         {30},
         {29, 31, 40}},
        {"range INFO..WARN",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) {
             h.addRangeLevelMapping(Level::INFO, Level::WARN, to);
         },
         {30, 35, 40},
         {20, 29, 41, 50}},
        {"range given as WARN..INFO",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) {
             // Bounds in the wrong order mean the same range, so the values expected are those of
             // the case before. Both ends are included.
             h.addRangeLevelMapping(Level::WARN, Level::INFO, to);
         },
         {30, 35, 40},
         {20, 29, 41, 50}},
        {"min WARN",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) {
             h.addMinLevelMapping(Level::WARN, to);
         },
         {40, 50, 1000},
         {39, 30, -1}},
        {"max DEBUG",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) {
             // With no lower bound, negative values pass too, among them -1, which LevelRange also
             // stores for an absent bound.
             h.addMaxLevelMapping(Level::DEBUG, to);
         },
         {20, 10, 0, -1, -1000},
         {21, 30}},
        {"any",
         [](LevelMappedLogHandler& h, std::shared_ptr<LogHandler> to) { h.addAnyLevelMapping(to); },
         {-1000, -1, 0, 30, 1000},
         {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.mapping);
        auto cache = std::make_shared<CachingLogHandler>();
        LevelMappedLogHandler mapped;
        entry.add(mapped, cache);
        for (std::int32_t value : entry.passing) {
            // Emptied before each value, so that the count is 1 for exactly one delivery and not a
            // running total.
            cache->reset();
            mapped.handle(record({value, "L"}, "m"));
            EXPECT_EQ(cache->messageCount(), 1u) << value;
        }
        for (std::int32_t value : entry.dropped) {
            cache->reset();
            mapped.handle(record({value, "L"}, "m"));
            EXPECT_EQ(cache->messageCount(), 0u) << value;
        }
    }
}

TEST(LevelMappedLogHandlerTest, EveryMatchingMappingReceivesInOrder) {
    auto journal = std::make_shared<std::vector<std::string>>();
    LevelMappedLogHandler mapped;
    // Without a mapping the record is dropped silently; the journal below has no trace of it.
    mapped.handle(record(Level::ERROR, "unmapped"));
    mapped.addAnyLevelMapping(std::make_shared<JournalHandler>("a", journal));
    mapped.addLevelMapping(Level::ERROR, std::make_shared<JournalHandler>("b", journal));
    // Matching does not stop at the first hit: ERROR reaches both handlers, in the order in which
    // the mappings were added.
    mapped.handle(record(Level::ERROR, "e"));
    mapped.handle(record(Level::INFO, "i"));
    EXPECT_EQ(*journal, (std::vector<std::string>{"a:e", "b:e", "a:i"}));
}

// The flags tell whether a bound applies. The -1 beside a false flag is only a filler, and it
// could not mark absence by itself because -1 is a possible level value.
TEST(LevelMappedLogHandlerTest, RangeConstructors) {
    using Range = LevelMappedLogHandler::LevelRange;
    EXPECT_EQ(Range::infinite(), (Range{-1, false, -1, false}));
    // The range keeps its bounds as given, 40 before 30, and does not sort them; code that reads
    // the fields must not assume that the first is the smaller.
    EXPECT_EQ(Range::of(40, 30), (Range{40, true, 30, true}));
    EXPECT_EQ(Range::of(30), (Range{30, true, 30, true}));
    EXPECT_EQ(Range::ofMin(30), (Range{30, true, -1, false}));
    EXPECT_EQ(Range::ofMax(30), (Range{-1, false, 30, true}));
}

} // namespace
