/*
 * Pins down how a factory picks the level of a new logger: it searches the name with each
 * mapping's pattern, lets the latest match win, and falls back to the root level. The tests add
 * mappings in a chosen order, since that order decides the result, and then look at the level of a
 * freshly made logger. The last test covers the least passing level, which callers use to skip
 * records early.
 */
#include "logvane/default_provider/factory.hpp"

#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using logvane::default_provider::factory::DefaultLoggerFactory;
using logvane::handler::DiscardingLogHandler;
using logvane::level::Level;

class DefaultLoggerFactoryTest : public ::testing::Test {
protected:
    std::shared_ptr<DiscardingLogHandler> handler = std::make_shared<DiscardingLogHandler>();
    // Initialised from handler, which therefore has to be declared before it. gtest builds a new
    // fixture for each test, so mappings don't carry over.
    DefaultLoggerFactory factory{handler, Level::INFO};

    // Makes a new logger on every call, so the answer reflects the mappings and root level of that
    // moment.
    Level levelOf(const std::string& name) { return factory.getLogger(name).level(); }
};

TEST_F(DefaultLoggerFactoryTest, WithoutMappingsEveryNameGetsTheRootLevel) {
    auto logger = factory.getLogger("korvo_http_transport.http1.transport");
    EXPECT_EQ(logger.level(), Level::INFO);
    EXPECT_EQ(logger.name(), "korvo_http_transport.http1.transport");
    EXPECT_EQ(logger.handler(), handler);
    EXPECT_EQ(levelOf(""), Level::INFO);
}

TEST_F(DefaultLoggerFactoryTest, LastMatchingMappingWins) {
    factory.setModuleLevel("korvo", Level::DEBUG);
    factory.setModuleLevelPrefix("korvo_http_transport", Level::WARN);
    // Both mappings match this name and the later one decides; the websockets name matches only
    // "korvo".
    EXPECT_EQ(levelOf("korvo_http_transport.http1.transport"), Level::WARN);
    EXPECT_EQ(levelOf("korvo_http_websockets.handler"), Level::DEBUG);
    EXPECT_EQ(levelOf("app"), Level::INFO);

    // With the order turned round, the broad "korvo" comes last and hides the narrower WARN
    // mapping.
    DefaultLoggerFactory reversed(handler, Level::INFO);
    reversed.setModuleLevelPrefix("korvo_http_transport", Level::WARN);
    reversed.setModuleLevel("korvo", Level::DEBUG);
    EXPECT_EQ(reversed.getLogger("korvo_http_transport.http1.transport").level(), Level::DEBUG);
    EXPECT_EQ(reversed.getLogger("korvo_http_websockets.handler").level(), Level::DEBUG);
}

TEST_F(DefaultLoggerFactoryTest, PatternsAreSearchedAnywhereInTheName) {
    factory.setModuleLevel("transport", Level::TRACE);
    EXPECT_EQ(levelOf("korvo_http_transport.http1.task_pool"), Level::TRACE);
    EXPECT_EQ(levelOf("streams.types.buffered"), Level::INFO);
    // Anchored at both ends, this would match only the exact name, and ".buffered" follows here.
    factory.setModuleLevel("^streams\\.types$", Level::ERROR);
    EXPECT_EQ(levelOf("streams.types.buffered"), Level::INFO);
    // Matching is case-sensitive, so the capital S finds nothing.
    factory.setModuleLevel("Streams", Level::ERROR);
    EXPECT_EQ(levelOf("streams.types.buffered"), Level::INFO);
}

TEST_F(DefaultLoggerFactoryTest, PrefixesEscapeOnlyTheirDots) {
    factory.setModuleLevelPrefix("streams.types", Level::TRACE);
    EXPECT_EQ(levelOf("streams.types.buffered"), Level::TRACE);
    // A prefix need not end at a dot, so "streams.types" also covers "streams.typesetter".
    EXPECT_EQ(levelOf("streams.typesetter"), Level::TRACE);
    // The escaped dot matches only a dot, and the start anchor rules out the name on the next
    // line.
    EXPECT_EQ(levelOf("streamsXtypes"), Level::INFO);
    EXPECT_EQ(levelOf("x.streams.types"), Level::INFO);

    factory.setModuleLevelPrefix("app", Level::WARN);
    EXPECT_EQ(levelOf("app"), Level::WARN);
    EXPECT_EQ(levelOf("application"), Level::WARN);

    // Other pattern characters keep their meaning.
    factory.setModuleLevelPrefix("a+b", Level::ERROR);
    // The plus still means repetition, so "aab" matches without containing the text "a+b".
    EXPECT_EQ(levelOf("aab"), Level::ERROR);
}

TEST_F(DefaultLoggerFactoryTest, EmptyPatternMatchesEveryName) {
    factory.setModuleLevel("", Level::WARN);
    EXPECT_EQ(levelOf("anything"), Level::WARN);
    EXPECT_EQ(levelOf(""), Level::WARN);
}

TEST_F(DefaultLoggerFactoryTest, InvalidPatternIsRejectedAndChangesNothing) {
    factory.setModuleLevel("korvo", Level::DEBUG);
    try {
        factory.setModuleLevel("(unbalanced", Level::ERROR);
        FAIL() << "accepted an invalid pattern";
    } catch (const platform::Exception& failure) {
        // The message has to name the rejected pattern as well as the reason, so that a bad
        // setting can be found.
        EXPECT_NE(failure.message().find("(unbalanced"), std::string::npos) << failure.message();
        EXPECT_NE(failure.message().find("missing )"), std::string::npos) << failure.message();
    }
    // Escaping the dots leaves the open parenthesis as it is, so the prefix form fails in the same
    // way.
    EXPECT_THROW(factory.setModuleLevelPrefix("app(", Level::ERROR), platform::Exception);
    // The earlier mapping survives both failures, and "app(" still at the root level shows that
    // neither rejected call left a mapping behind.
    EXPECT_EQ(levelOf("korvo_http_transport"), Level::DEBUG);
    EXPECT_EQ(levelOf("app("), Level::INFO);
}

TEST_F(DefaultLoggerFactoryTest, RootLevelChangeReachesOnlyLaterLoggers) {
    auto before = factory.getLogger("app");
    factory.setModuleLevel("^korvo", Level::DEBUG);
    factory.setRootLevel(Level::WARN);
    // A logger keeps the level it was given when it was made.
    EXPECT_EQ(before.level(), Level::INFO);
    EXPECT_EQ(levelOf("app"), Level::WARN);
    EXPECT_EQ(levelOf("korvo_http_websockets.frame"), Level::DEBUG);
}

// The pre-test may only say "no" when every logger would drop the record, and must follow
// each change of the root level or the mappings.
TEST_F(DefaultLoggerFactoryTest, PreTestFollowsTheMostVerboseLevelInForce) {
    // Lower values are more verbose. mayAnyLoggerPassSlow fetches this pointer once and keeps it,
    // so a factory has to publish changes through the same atomic.
    auto least = [](const DefaultLoggerFactory& f) { return f.leastPassingLevelValue()->load(); };
    EXPECT_EQ(least(factory), Level::INFO.value);

    factory.setModuleLevel("streams", Level::TRACE);
    EXPECT_EQ(least(factory), Level::TRACE.value);

    factory.setRootLevel(Level::ERROR);
    EXPECT_EQ(least(factory), Level::TRACE.value) << "the TRACE mapping still applies";

    DefaultLoggerFactory quiet{handler, Level::INFO};
    quiet.setRootLevel(Level::WARN);
    EXPECT_EQ(least(quiet), Level::WARN.value);
    // An ERROR mapping can't raise the minimum, because names outside it still log at the root's
    // WARN.
    quiet.setModuleLevel("app", Level::ERROR);
    EXPECT_EQ(least(quiet), Level::WARN.value);
    quiet.setRootLevel(Level::DEBUG);
    EXPECT_EQ(least(quiet), Level::DEBUG.value);
}

} // namespace
