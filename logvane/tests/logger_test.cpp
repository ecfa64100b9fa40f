#include "logvane/logger.hpp"

#include "logvane/handler.hpp"
#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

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
    std::shared_ptr<CachingLogHandler> cache = std::make_shared<CachingLogHandler>();
    Logger infoLogger{cache, Level::INFO, "app"};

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
    const Case cases[] = {
        {Level::INFO, true},   {{30, "ANYTHING"}, true}, {{29, "INFO"}, false},
        {Level::DEBUG, false}, {Level::ERROR, true},     {{-5, "LOW"}, false},
    };
    for (const Case& entry : cases) {
        cache->reset();
        infoLogger.log(entry.level, "text");
        EXPECT_EQ(cache->messageCount(), entry.passes ? 1u : 0u) << entry.level.value;
    }
}

TEST_F(LoggerTest, RecordCarriesTheCallAndItsSite) {
    Attributes attributes{{"party", "summer"}};
    const std::uint64_t line = __LINE__ + 1;
    infoLogger.warn("Slow.", nullptr, attributes);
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
    EXPECT_NE(msg.sourceContext.functionName.find("TestBody"), std::string::npos);
    auto age = logvane::logger::currentTimestamp() - msg.timestamp;
    EXPECT_GE(age.count(), 0);
    EXPECT_LT(age, std::chrono::seconds(10));
}

TEST_F(LoggerTest, EachLevelOperationUsesItsLevel) {
    Logger traceLogger(cache, Level::TRACE, "app");
    traceLogger.trace("t");
    traceLogger.debug_("d");
    traceLogger.info("i");
    traceLogger.warn("w");
    traceLogger.error("e");
    auto messages = cache->getMessages();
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
    EXPECT_EQ(msg.message, "logger_test.StatusException: Not found");
    ASSERT_TRUE(msg.exception.has_value());
    EXPECT_EQ(msg.exception->exceptionClassName, "logger_test.StatusException");
    EXPECT_EQ(msg.exception->message, "Not found");
    EXPECT_EQ(msg.exception->sourceFileName, "logvane/tests/logger_test.cpp");
    ASSERT_TRUE(msg.exception->stackTrace.has_value());
    EXPECT_NE(msg.exception->stackTrace->find("logvane/tests/logger_test.cpp"), std::string::npos);

    cache->reset();
    infoLogger.warn(std::runtime_error(""));
    EXPECT_EQ(onlyRecord().message, "std.runtime_error: ");
}

TEST(ExceptionInfoTest, Summaries) {
    EXPECT_FALSE(ExceptionInfo::from(nullptr).has_value());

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
        const char* moduleName;
    };
    const Case cases[] = {
        {"korvo_http_transport/http1/transport.cpp", "korvo_http_transport.http1.transport"},
        {"streams/types/buffered.hpp", "streams.types.buffered"},
        {"source/app.cpp", "app"},
        {"source/app/routes.cpp", "app.routes"},
        {"tests/e2e/source/x.cpp", "tests.e2e.source.x"},
        {"dotted.dir/file", "dotted.dir.file"},
        {"plain", "plain"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(logvane::logger::moduleNameOf(entry.path), entry.moduleName);
    }
}

class LogBuilderTest : public LoggerTest {};

TEST_F(LogBuilderTest, BuilderStartsAtTheLoggersLevel) {
    infoLogger.builder().msg("hello").log();
    EXPECT_EQ(onlyRecord().level, Level::INFO);
    cache->reset();
    infoLogger.traceBuilder().msg("dropped").log();
    EXPECT_TRUE(cache->empty());
}

TEST_F(LogBuilderTest, LaterAttributeReplacesEarlier) {
    const std::uint64_t line = __LINE__ + 1;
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
        infoLogger.warnBuilder().exc(std::current_exception()).log();
    }
    LogMessage msg = onlyRecord();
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
    builder.msg("changed");
    auto messages = cache->getMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "again");
    EXPECT_EQ(messages[1].message, "again");
    EXPECT_LE(messages[0].timestamp, messages[1].timestamp);
}

} // namespace
