#include "logvane/log_functions.hpp"

#include "logvane/logvane.hpp"

namespace logvane::log_functions {

void log(const level::Level& level, std::string msg, const std::exception* exception,
         const Attributes& attributes, const LogMessageSourceContext& sourceContext) {
    getLogger(sourceContext.moduleName)
        .log(level, std::move(msg), exception, attributes, sourceContext);
}

void log(const level::Level& level, const std::exception& exception, const Attributes& attributes,
         const LogMessageSourceContext& sourceContext) {
    getLogger(sourceContext.moduleName).log(level, exception, attributes, sourceContext);
}

void trace(std::string msg, const std::exception* exception, const Attributes& attributes,
           const LogMessageSourceContext& sourceContext) {
    log(level::Level::TRACE, std::move(msg), exception, attributes, sourceContext);
}

void debug_(std::string msg, const std::exception* exception, const Attributes& attributes,
            const LogMessageSourceContext& sourceContext) {
    log(level::Level::DEBUG, std::move(msg), exception, attributes, sourceContext);
}

void info(std::string msg, const std::exception* exception, const Attributes& attributes,
          const LogMessageSourceContext& sourceContext) {
    log(level::Level::INFO, std::move(msg), exception, attributes, sourceContext);
}

void warn(std::string msg, const std::exception* exception, const Attributes& attributes,
          const LogMessageSourceContext& sourceContext) {
    log(level::Level::WARN, std::move(msg), exception, attributes, sourceContext);
}

void error(std::string msg, const std::exception* exception, const Attributes& attributes,
           const LogMessageSourceContext& sourceContext) {
    log(level::Level::ERROR, std::move(msg), exception, attributes, sourceContext);
}

void error(const std::exception& exception, const Attributes& attributes,
           const LogMessageSourceContext& sourceContext) {
    log(level::Level::ERROR, exception, attributes, sourceContext);
}

namespace detail {

void logFormatted(const logger::Logger& logger, const level::Level& level, std::string text,
                  std::string_view moduleName, const std::source_location& location) {
    logger.log(level, std::move(text), nullptr, {},
               LogMessageSourceContext{std::string(moduleName), location.function_name(),
                                       location.file_name(), location.line()});
}

} // namespace detail

} // namespace logvane::log_functions
