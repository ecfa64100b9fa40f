/*
 * Follows records from a logger through the provider's pipeline: the level check, the serializer
 * that makes the text, and the writers that receive it. Providers come either straight from a
 * constructor or from the builder, whose defaults are a coloured console serializer, the console
 * writer and the INFO level. Output is checked by exact character positions, either in the
 * captured standard output or in the entries of a recording writer.
 */
#include "logvane/default_provider/provider.hpp"

#include "logvane/default_provider/serializers.hpp"
#include "logvane/default_provider/writers.hpp"
#include "logvane/tests/capture.hpp"
#include "logvane/tests/records.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using logvane::default_provider::provider::DefaultProvider;
using logvane::level::Level;
using logvane::logger::LogMessage;
using logvane_test::captureOutput;

// Keeps the serialized entries in order of arrival, so that a test can see what reached a writer
// without capturing a stream. It copies each text, because a string_view only borrows its
// characters.
class RecordingWriter : public logvane::writer::LogWriter {
public:
    std::vector<std::string> entries;
    void write(const LogMessage&, std::string_view serialized) override {
        entries.emplace_back(serialized);
    }
};

logvane::logger::Logger loggerOf(const std::shared_ptr<DefaultProvider>& provider,
                                 std::string_view name) {
    return provider->getLoggerFactory()->getLogger(name);
}

TEST(DefaultProviderTest, ConsolePipelineAtTheRootLevel) {
    auto provider = std::make_shared<DefaultProvider>(Level::INFO);
    // Repeated calls must return the same factory, or level settings made on one would miss
    // loggers from the other.
    EXPECT_EQ(provider->getLoggerFactory(), provider->getLoggerFactory());
    auto logger = loggerOf(provider, "app");
    EXPECT_EQ(logger.level(), Level::INFO);

    std::string text = captureOutput([&] {
                           logger.info("Added entry.");
                           logger.debug_("dropped");
                       }).standardOutput;
    // The name column is 24 wide by default, so the three letters of "app" get 21 spaces. The
    // padding stands outside the colour codes.
    const std::string head =
        std::string(21, ' ') + "\033[33mapp\033[0m \033[34;1mINFO\033[0m  \033[90m";
    const std::string tail = "\033[0m Added entry.\n";
    // The exact size leaves room for one line only, so the dropped debug record added nothing. It
    // also keeps the substr calls below within the text.
    ASSERT_EQ(text.size(), head.size() + 23 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(logvane_test::isTimestampText(text.substr(head.size(), 23))) << text;
    EXPECT_EQ(text.substr(head.size() + 23), tail);
}

TEST(DefaultProviderTest, GivenHandlerServesEveryLogger) {
    auto cache = std::make_shared<logvane::handler::CachingLogHandler>();
    // A ready-made handler takes the place of the whole serializer and writer pipeline.
    auto provider = std::make_shared<DefaultProvider>(cache, Level::WARN);
    auto logger = loggerOf(provider, "app");
    EXPECT_EQ(logger.handler(), cache);
    EXPECT_EQ(logger.level(), Level::WARN);
}

TEST(DefaultProviderBuilderTest, FreshBuilderBuildsTheConsolePipeline) {
    auto provider = DefaultProvider::builder().build();
    std::string text = captureOutput([&] {
                           loggerOf(provider, "streams.types.buffered").info("x");
                           loggerOf(provider, "streams.types.buffered").debug_("dropped");
                       }).standardOutput;
    // The name has 22 characters, which leaves 2 spaces of padding in 24 columns; the colour code
    // that follows has 5.
    EXPECT_EQ(text.substr(0, 2 + 5), "  \033[33m") << text;
    EXPECT_NE(text.find("streams.types.buffered\033[0m \033[34;1mINFO"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(DefaultProviderBuilderTest, ChosenSerializerWritersAndLevel) {
    auto writer = std::make_shared<RecordingWriter>();
    // Kept in a variable, because the test goes on to change it and build a second time.
    auto builder = DefaultProvider::builder();
    auto provider = builder.withConsoleSerializer(false, 30)
                        .withLogWriter(writer)
                        .withRootLoggingLevel(Level::DEBUG)
                        .build();
    auto output = captureOutput([&] {
        loggerOf(provider, "app").debug_("shown");
        loggerOf(provider, "app").trace("dropped");
    });
    EXPECT_EQ(output.standardOutput + output.standardError, "")
        << "the chosen writer replaces the default one";
    ASSERT_EQ(writer->entries.size(), 1u);
    EXPECT_EQ(writer->entries[0].find('\033'), std::string::npos);
    // With a width of 30, "app" gets 27 spaces; the name column, a space and "DEBUG" make 36
    // characters.
    EXPECT_EQ(writer->entries[0].substr(0, 36), std::string(27, ' ') + "app DEBUG");
    // After the 30 name columns come 7 characters for the level and its spaces, 23 of timestamp
    // and 1 space, so the message starts at 61.
    EXPECT_EQ(writer->entries[0].find("shown"), 30u + 31u);

    // Writers added after a build reach only later builds; both builds share the serializer.
    auto late = std::make_shared<RecordingWriter>();
    builder.withLogWriter(late);
    loggerOf(provider, "app").info("first provider");
    auto second = builder.build();
    loggerOf(second, "app").info("second provider");
    EXPECT_EQ(late->entries.size(), 1u);
    // The first writer has "shown", "first provider" and "second provider", since the second build
    // keeps it beside the late one. The message at 61 again shows the width of 30 still in force.
    EXPECT_EQ(writer->entries.size(), 3u);
    EXPECT_EQ(writer->entries[2].find("second provider"), 61u);
}

TEST(DefaultProviderBuilderTest, CustomSerializer) {
    class Fixed : public logvane::writer::LogSerializer {
    public:
        // Adds no line break, so the exact comparison below also shows that the text reaches the
        // writer unaltered.
        std::string serialize(const LogMessage& msg) override { return "fixed " + msg.message; }
    };
    auto writer = std::make_shared<RecordingWriter>();
    auto provider = DefaultProvider::builder()
                        .withSerializer(std::make_shared<Fixed>())
                        .withLogWriter(writer)
                        .build();
    loggerOf(provider, "app").warn("w");
    EXPECT_EQ(writer->entries, std::vector<std::string>{"fixed w"});
}

} // namespace
