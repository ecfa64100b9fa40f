#pragma once

// The console pipeline: a SerializingLogHandler over a coloured ConsoleTextLogSerializer with a
// 24-column logger name, writing through one StdoutLogWriter, behind a DefaultLoggerFactory.

#include "logvane/default_provider/factory.hpp"
#include "logvane/provider.hpp"
#include "logvane/writer.hpp"

#include <memory>
#include <vector>

namespace logvane::default_provider::provider {

class DefaultProviderBuilder;

class DefaultProvider : public logvane::provider::LoggingProvider {
public:
    explicit DefaultProvider(const level::Level& rootLoggingLevel);
    DefaultProvider(std::shared_ptr<handler::LogHandler> handler,
                    const level::Level& rootLoggingLevel);

    static DefaultProviderBuilder builder();

    const std::shared_ptr<logvane::factory::LoggerFactory>& getLoggerFactory() override;

private:
    std::shared_ptr<logvane::factory::LoggerFactory> loggerFactory_;
};

// Assembles a DefaultProvider; what is not chosen takes the console defaults when built. Each
// with-operation returns this same builder. Used by one thread.
class DefaultProviderBuilder {
public:
    virtual ~DefaultProviderBuilder() = default;

    virtual DefaultProviderBuilder&
    withSerializer(std::shared_ptr<writer::LogSerializer> serializer);
    virtual DefaultProviderBuilder& withConsoleSerializer(bool colored,
                                                          std::uint64_t loggerNameLengthLimit);
    // The first writer added replaces the default standard-output writer.
    virtual DefaultProviderBuilder& withLogWriter(std::shared_ptr<writer::LogWriter> writer);
    virtual DefaultProviderBuilder& withRootLoggingLevel(const level::Level& level);
    // The defaults filled in are kept, so a second build shares the serializer and writers.
    virtual std::shared_ptr<DefaultProvider> build();

private:
    std::vector<std::shared_ptr<writer::LogWriter>> writers_;
    std::shared_ptr<writer::LogSerializer> serializer_;
    level::Level rootLoggingLevel_ = level::Level::INFO;
};

} // namespace logvane::default_provider::provider
