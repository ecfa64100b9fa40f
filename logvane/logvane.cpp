#include "logvane/logvane.hpp"

namespace logvane {

const std::shared_ptr<provider::LoggingProvider>& getLoggingProvider() {
    // A function-local static is initialised once, under the compiler's guard, also when the
    // first calls of several threads arrive together. It is never destroyed, so that threads
    // still logging while the process exits find it intact.
    static const auto* const loggingProvider = new std::shared_ptr<provider::LoggingProvider>(
        std::make_shared<default_provider::provider::DefaultProvider>(level::Level::INFO));
    return *loggingProvider;
}

const std::shared_ptr<factory::LoggerFactory>& getLoggerFactory() {
    return getLoggingProvider()->getLoggerFactory();
}

bool logvane::detail::mayAnyLoggerPassSlow(std::int32_t levelValue) {
    // The provider and its factory are never replaced, so what the factory offers can be
    // published once.
    static const std::atomic<std::int32_t>* const least = [] {
        const std::atomic<std::int32_t>* value = getLoggerFactory()->leastPassingLevelValue();
        logvane::detail::processLeastPassingLevelValue.store(value, std::memory_order_release);
        return value;
    }();
    return least == nullptr || levelValue >= least->load(std::memory_order_acquire);
}

logger::Logger getLogger(std::string_view name) {
    return getLoggerFactory()->getLogger(name);
}

} // namespace logvane
