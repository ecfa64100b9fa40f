/*
 * Drives Logger with a handler that keeps its records in memory, so that each test can read back
 * what a call produced: level, message, attributes, exception summary and call site. The fixture
 * gives each test a fresh cache and a logger at INFO. Further tests cover exception summaries, the
 * module names derived from source paths, and the builder, whose records end up in the same cache.
 * Tests of line numbers take __LINE__ close to the call they check, so the two must move together.
 */
#include "logvane/logger.hpp"

#include "logvane/handler.hpp"
#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace logger_test {

class StatusException : public platform::Exception {
public:
    using Exception::Exception;
};

} // namespace logger_test

namespace {

using logvane::handler::CachingLogHandler;
using logvane::level::Level;
using logvane::logger::Attributes;
using logvane::logger::ExceptionInfo;
using logvane::logger::Logger;
using logvane::logger::LogMessage;

class LoggerTest : public ::testing::Test {
protected:
    // Declared before the logger because members are initialised in this order and the logger is
    // given this pointer.
    std::shared_ptr<CachingLogHandler> cache = std::make_shared<CachingLogHandler>();
    Logger infoLogger{cache, Level::INFO, "app"};

    // Fails the test unless exactly one record is cached, yet still returns something: an empty
    // record when there is none, as front() needs an element. The cache is left as it is, so a
    // second use in one test needs a reset in between.
    LogMessage onlyRecord() {
        auto messages = cache->getMessages();
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? LogMessage{} : messages.front();
    }
};

TEST_F(LoggerTest, LevelTestComparesValuesOnly) {
    struct Case {
        Level level;
        bool passes;
    };
    // A record passes when its value reaches the logger's. 30 passes under any name and 29 fails
    // even when called INFO, which puts the border at 30; negative values are simply low.
    const Case cases[] = {
        {Level::INFO, true},   {{30, "ANYTHING"}, true}, {{29, "INFO"}, false},
        {Level::DEBUG, false}, {Level::ERROR, true},     {{-5, "LOW"}, false},
    };
    for (const Case& entry : cases) {
        // Without this the count would add up over the cases.
        cache->reset();
        infoLogger.log(entry.level, "text");
        EXPECT_EQ(cache->messageCount(), entry.passes ? 1u : 0u) << entry.level.value;
    }
}

TEST_F(LoggerTest, RecordCarriesTheCallAndItsSite) {
    Attributes attributes{{"party", "summer"}};
    const std::uint64_t line = __LINE__ + 1;
    infoLogger.warn("Slow.", nullptr, attributes);
    // The record must hold its own copy: a reference to the caller's map would now read "changed
    // afterwards".
    attributes["party"] = "changed afterwards";

    LogMessage msg = onlyRecord();
    EXPECT_EQ(msg.level, Level::WARN);
    EXPECT_EQ(msg.message, "Slow.");
    EXPECT_EQ(msg.loggerName, "app");
    EXPECT_EQ(msg.attributes, (Attributes{{"party", "summer"}}));
    EXPECT_FALSE(msg.exception.has_value());
    EXPECT_EQ(msg.sourceContext.moduleName, "logvane.tests.logger_test");
    EXPECT_EQ(msg.sourceContext.fileName, "logvane/tests/logger_test.cpp");
    EXPECT_EQ(msg.sourceContext.lineNumber, line);
    // GoogleTest turns the body of a test into a method named TestBody.
    EXPECT_NE(msg.sourceContext.functionName.find("TestBody"), std::string::npos);
    auto age = logvane::logger::currentTimestamp() - msg.timestamp;
    // The timestamp is taken during the call, so it lies in the past, but by far less than ten
    // seconds.
    EXPECT_GE(age.count(), 0);
    EXPECT_LT(age, std::chrono::seconds(10));
}

// The records of one thread are built in the same storage; nothing of one may reach the next.
TEST_F(LoggerTest, RecordsOfOneThreadShareNothing) {
    const std::uint64_t lambdaLine = __LINE__ + 2;
    // A lambda is a function of its own, so the third record must name another function and the
    // line inside the lambda, not the line that calls it.
    auto logFrom = [this](const char* text) {
        infoLogger.info(text);
    };
    logger_test::StatusException failure("gone");
    // Fills the exception and the attributes, the two parts that the plain warn after it leaves
    // out and could therefore inherit by mistake.
    infoLogger.error("first", &failure, {{"k", "v"}});
    const std::uint64_t line = __LINE__ + 1;
    infoLogger.warn("second");
    logFrom("third");
    auto messages = cache->getMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0].exception.has_value());
    EXPECT_EQ(messages[0].attributes, (Attributes{{"k", "v"}}));
    EXPECT_EQ(messages[1].level, Level::WARN);
    EXPECT_EQ(messages[1].message, "second");
    EXPECT_FALSE(messages[1].exception.has_value());
    EXPECT_TRUE(messages[1].attributes.empty());
    EXPECT_EQ(messages[1].sourceContext.lineNumber, line);
    EXPECT_EQ(messages[0].sourceContext.functionName, messages[1].sourceContext.functionName);
    EXPECT_NE(messages[2].sourceContext.functionName, messages[1].sourceContext.functionName);
    EXPECT_EQ(messages[2].sourceContext.lineNumber, lambdaLine);
    EXPECT_EQ(messages[2].message, "third");
}

// A handler may log while it handles a record; the record it holds must stay as it was.
TEST_F(LoggerTest, HandlerThatLogsKeepsItsRecord) {
    class Relaying : public logvane::handler::LogHandler {
    public:
        // Set after construction, since the logger needs the handler first. Not owned: the logger
        // holds the handler, and both live until the test ends.
        Logger* relay = nullptr;
        std::vector<std::string> seen;
        void handle(const LogMessage& msg) override {
            // Copied before the nested call, so that a record overwritten by it shows up as
            // "changed" below.
            std::string before = msg.message + "|" + msg.sourceContext.fileName;
            // Both loggers use this handler, so relaying every message would recurse without end.
            if (msg.message == "outer") {
                relay->warn("inner");
            }
            seen.push_back(before == msg.message + "|" + msg.sourceContext.fileName ? msg.message
                                                                                    : "changed");
        }
    };
    auto relaying = std::make_shared<Relaying>();
    Logger inner(relaying, Level::INFO, "inner");
    relaying->relay = &inner;
    Logger outer(relaying, Level::INFO, "outer");
    outer.info("outer");
    // The nested record is finished first, hence "inner" before "outer".
    EXPECT_EQ(relaying->seen, (std::vector<std::string>{"inner", "outer"}));
}

// A thread may still log from a destructor of its thread-local objects, after the logging
// facade has given up the storage that the thread's records are built in.
TEST_F(LoggerTest, LoggingWhileTheThreadEnds) {
    struct LogsAtExit {
        Logger* logger = nullptr;
        ~LogsAtExit() {
            // The pointer stays null until the thread body has set it.
            if (logger != nullptr) {
                logger->info("at thread exit", nullptr, {{"k", "v"}});
            }
        }
    };
    // join returns only after the thread's thread-local destructors have run, so both records are
    // in the cache when it is read.
    std::thread([this] {
        // Made before the thread's first record, so destroyed after its storage.
        thread_local LogsAtExit logsAtExit;
        logsAtExit.logger = &infoLogger;
        infoLogger.info("running");
    }).join();
    auto messages = cache->getMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].message, "at thread exit");
    EXPECT_EQ(messages[1].attributes, (Attributes{{"k", "v"}}));
}

TEST_F(LoggerTest, EachLevelOperationUsesItsLevel) {
    // At TRACE nothing is filtered, so all five calls leave a record.
    Logger traceLogger(cache, Level::TRACE, "app");
    traceLogger.trace("t");
    traceLogger.debug_("d");
    traceLogger.info("i");
    traceLogger.warn("w");
    traceLogger.error("e");
    auto messages = cache->getMessages();
    // Must stop the test on a mismatch, because the loop below indexes five expected levels by the
    // number of messages.
    ASSERT_EQ(messages.size(), 5u);
    const Level expected[] = {Level::TRACE, Level::DEBUG, Level::INFO, Level::WARN, Level::ERROR};
    for (std::size_t index = 0; index < messages.size(); ++index) {
        EXPECT_EQ(messages[index].level, expected[index]);
    }
}

TEST_F(LoggerTest, ExceptionAloneMakesTheMessage) {
    try {
        throw logger_test::StatusException("Not found");
    } catch (const std::exception& caught) {
        infoLogger.error(caught);
    }
    LogMessage msg = onlyRecord();
    EXPECT_EQ(msg.level, Level::ERROR);
    // With no text given, the message is the class name, a colon, a blank and the exception's own
    // text.
    EXPECT_EQ(msg.message, "logger_test.StatusException: Not found");
    ASSERT_TRUE(msg.exception.has_value());
    EXPECT_EQ(msg.exception->exceptionClassName, "logger_test.StatusException");
    EXPECT_EQ(msg.exception->message, "Not found");
    EXPECT_EQ(msg.exception->sourceFileName, "logvane/tests/logger_test.cpp");
    // The stack is there because the exception was really thrown; one that is only constructed has
    // none.
    ASSERT_TRUE(msg.exception->stackTrace.has_value());
    EXPECT_NE(msg.exception->stackTrace->find("logvane/tests/logger_test.cpp"), std::string::npos);

    cache->reset();
    infoLogger.warn(std::runtime_error(""));
    // An empty text still leaves the colon and the blank.
    EXPECT_EQ(onlyRecord().message, "std.runtime_error: ");
}

TEST(ExceptionInfoTest, Summaries) {
    EXPECT_FALSE(ExceptionInfo::from(nullptr).has_value());

    // The summary reports the place of construction, which is the next line, and no throw is
    // needed for that.
    const std::uint64_t line = __LINE__ + 1;
    logger_test::StatusException created("never thrown");
    auto ours = ExceptionInfo::from(&created);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, (ExceptionInfo{"never thrown", "logvane/tests/logger_test.cpp", line,
                                    "logger_test.StatusException", std::nullopt}));

    std::out_of_range foreign("index 9");
    EXPECT_EQ(*ExceptionInfo::from(&foreign),
              (ExceptionInfo{"index 9", "", 0, "std.out_of_range", std::nullopt}));
}

TEST(ModuleNameTest, FromSourcePaths) {
    struct Case {
        const char* path;
        const char* libraryRoot;
        const char* moduleName;
    };
    // The root is cut from the front, then a leading "source/", then the extension, and slashes
    // become dots. A "source" folder further in stays, and a dot in a folder name is not taken for
    // an extension: "dotted.dir/file" keeps all its parts.
    const Case cases[] = {
        {"korvo_http_transport/http1/transport.cpp", "", "korvo_http_transport.http1.transport"},
        {"streams/types/buffered.hpp", "", "streams.types.buffered"},
        {"source/app.cpp", "", "app"},
        {"source/app/routes.cpp", "", "app.routes"},
        {"tests/e2e/source/x.cpp", "", "tests.e2e.source.x"},
        {"dotted.dir/file", "", "dotted.dir.file"},
        {"plain", "", "plain"},
        // As an application's build may name the same files.
        {"/src/guestlist/streams/types/buffered.hpp", "/src/guestlist/", "streams.types.buffered"},
        {"/src/guestlist/source/app.cpp", "/src/guestlist/", "app"},
        {"../guestlist/korvo_http_transport/http1/transport.cpp", "../guestlist/",
         "korvo_http_transport.http1.transport"},
        // Files outside the root keep their whole path.
        {"/home/me/tool/main.cpp", "/src/guestlist/", ".home.me.tool.main"},
        {"main.cpp", "/src/guestlist/", "main"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(logvane::logger::moduleNameOf(entry.path, entry.libraryRoot), entry.moduleName)
            << entry.path;
    }
}

// The root is whatever precedes the header's known path within the path the compiler was given,
// including the final slash.
TEST(ModuleNameTest, LibraryRootFromTheHeadersOwnPath) {
    using logvane::logger::libraryRootOf;
    EXPECT_EQ(libraryRootOf("logvane/logger.hpp", "logvane/logger.hpp"), "");
    EXPECT_EQ(libraryRootOf("/src/guestlist/logvane/logger.hpp", "logvane/logger.hpp"),
              "/src/guestlist/");
    // Paths are compared as text: the ".." is kept, not resolved.
    EXPECT_EQ(libraryRootOf("/src/guestlist/logvane/../logvane/logger.hpp", "logvane/logger.hpp"),
              "/src/guestlist/logvane/../");
    // Not the package's own folder.
    EXPECT_EQ(libraryRootOf("/src/mylogvane/logger.hpp", "logvane/logger.hpp"), "");
    EXPECT_EQ(libraryRootOf("logger.hpp", "logvane/logger.hpp"), "");
    // The call sites of this build, whose paths are already relative to the root.
    EXPECT_EQ(logvane::logger::CallSite::here().modulePath, "logvane/tests/logger_test");
}

// An empty subclass, so the builder tests reuse the fixture under a suite name of their own.
class LogBuilderTest : public LoggerTest {};

TEST_F(LogBuilderTest, BuilderStartsAtTheLoggersLevel) {
    infoLogger.builder().msg("hello").log();
    EXPECT_EQ(onlyRecord().level, Level::INFO);
    cache->reset();
    // TRACE lies below the logger's INFO, so the builder's record is filtered just as a direct
    // trace call would be.
    infoLogger.traceBuilder().msg("dropped").log();
    EXPECT_TRUE(cache->empty());
}

TEST_F(LogBuilderTest, LaterAttributeReplacesEarlier) {
    const std::uint64_t line = __LINE__ + 1;
    // Kept on one line because the recorded call site is compared with that single line number.
    infoLogger.builder().lvl(Level::ERROR).msg("m").attr("k", "1").attr("k", "2").log();
    LogMessage msg = onlyRecord();
    EXPECT_EQ(msg.level, Level::ERROR);
    EXPECT_EQ(msg.message, "m");
    EXPECT_EQ(msg.attributes, (Attributes{{"k", "2"}}));
    EXPECT_EQ(msg.loggerName, "app");
    EXPECT_EQ(msg.sourceContext.moduleName, "logvane.tests.logger_test");
    EXPECT_EQ(msg.sourceContext.lineNumber, line);
}

TEST_F(LogBuilderTest, ExceptionDoesNotMakeTheMessage) {
    try {
        throw logger_test::StatusException("gone");
    } catch (...) {
        // current_exception is only set inside the handler, so the builder has to take it here.
        infoLogger.warnBuilder().exc(std::current_exception()).log();
    }
    LogMessage msg = onlyRecord();
    // Unlike error(caught), the builder leaves the message empty and puts the text only in the
    // exception part.
    EXPECT_EQ(msg.message, "");
    ASSERT_TRUE(msg.exception.has_value());
    EXPECT_EQ(msg.exception->message, "gone");
    EXPECT_TRUE(msg.exception->stackTrace.has_value());
}

TEST_F(LogBuilderTest, EachLogMakesItsOwnRecord) {
    auto builder = infoLogger.errorBuilder();
    builder.msg("again");
    builder.log();
    builder.log();
    // Changes the builder but not the two records already made, and adds none without another
    // log().
    builder.msg("changed");
    auto messages = cache->getMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "again");
    EXPECT_EQ(messages[1].message, "again");
    // Not strictly less, as two quick calls can fall on the same clock tick.
    EXPECT_LE(messages[0].timestamp, messages[1].timestamp);
}

} // namespace
