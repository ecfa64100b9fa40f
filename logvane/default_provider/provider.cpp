/*
 * Wires a serializer, writers and a root level into a working logging pipeline. The one-argument
 * constructor and the builder both end in the constructor that takes a handler, which puts a
 * DefaultLoggerFactory in front of it. The builder gathers choices in its fields and fills the
 * gaps only in build.
 */
#include "logvane/default_provider/provider.hpp"

#include "logvane/default_provider/serializers.hpp"
#include "logvane/default_provider/writers.hpp"

namespace logvane::default_provider::provider {

namespace {

constexpr std::uint64_t CONSOLE_LOGGER_NAME_WIDTH = 24;

// Used by both the constructor and build, so the two defaults cannot drift apart.
std::shared_ptr<writer::LogSerializer> consoleSerializer() {
    return std::make_shared<serializers::ConsoleTextLogSerializer>(true, CONSOLE_LOGGER_NAME_WIDTH);
}

} // namespace

DefaultProvider::DefaultProvider(const level::Level& rootLoggingLevel)
    : DefaultProvider(std::make_shared<handler::SerializingLogHandler>(
                          consoleSerializer(),
                          std::vector<std::shared_ptr<writer::LogWriter>>{
                              std::make_shared<writers::StdoutLogWriter>()}),
                      rootLoggingLevel) {}

DefaultProvider::DefaultProvider(std::shared_ptr<handler::LogHandler> handler,
                                 const level::Level& rootLoggingLevel)
    : loggerFactory_(
          std::make_shared<factory::DefaultLoggerFactory>(std::move(handler), rootLoggingLevel)) {}

DefaultProviderBuilder DefaultProvider::builder() {
    return DefaultProviderBuilder();
}

// The reference is to a member, so copy the pointer if it must outlive the provider.
const std::shared_ptr<logvane::factory::LoggerFactory>& DefaultProvider::getLoggerFactory() {
    return loggerFactory_;
}

DefaultProviderBuilder&
DefaultProviderBuilder::withSerializer(std::shared_ptr<writer::LogSerializer> serializer) {
    serializer_ = std::move(serializer);
    return *this;
}

DefaultProviderBuilder&
DefaultProviderBuilder::withConsoleSerializer(bool colored, std::uint64_t loggerNameLengthLimit) {
    // Shares its field with withSerializer, so the last of these calls wins.
    serializer_ =
        std::make_shared<serializers::ConsoleTextLogSerializer>(colored, loggerNameLengthLimit);
    return *this;
}

DefaultProviderBuilder&
DefaultProviderBuilder::withLogWriter(std::shared_ptr<writer::LogWriter> writer) {
    // Writers add up instead of replacing each other, and keep the order of the calls.
    writers_.push_back(std::move(writer));
    return *this;
}

DefaultProviderBuilder& DefaultProviderBuilder::withRootLoggingLevel(const level::Level& level) {
    rootLoggingLevel_ = level;
    return *this;
}

std::shared_ptr<DefaultProvider> DefaultProviderBuilder::build() {
    // A null given to withSerializer also counts as not chosen.
    if (!serializer_) {
        serializer_ = consoleSerializer();
    }
    if (writers_.empty()) {
        writers_.push_back(std::make_shared<writers::StdoutLogWriter>());
    }
    // The handler gets its own copy of the writer list, so a writer added to the builder later
    // does not reach a provider already built.
    return std::make_shared<DefaultProvider>(
        std::make_shared<handler::SerializingLogHandler>(serializer_, writers_), rootLoggingLevel_);
}

} // namespace logvane::default_provider::provider
