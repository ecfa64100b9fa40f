#include "logvane/logger.hpp"

#include "logvane/handler.hpp"
#include "platform/exception.hpp"

#include <algorithm>

namespace logvane::logger {

Timestamp currentTimestamp() {
    return std::chrono::time_point_cast<TimestampTicks>(std::chrono::system_clock::now());
}

std::string moduleNameOf(std::string_view path) {
    std::string name(path.size(), '\0');
    name.resize(writeModuleName(path, name.data()));
    return name;
}

LogMessageSourceContext LogMessageSourceContext::here(std::source_location location) {
    return {moduleNameOf(location.file_name()), location.function_name(), location.file_name(),
            location.line()};
}

std::optional<ExceptionInfo> ExceptionInfo::from(const std::exception* exception) {
    if (exception == nullptr) {
        return std::nullopt;
    }
    ExceptionInfo info;
    info.exceptionClassName = platform::dynamicClassName(*exception);
    if (const auto* ours = dynamic_cast<const platform::Exception*>(exception)) {
        info.message = ours->message();
        info.sourceFileName = ours->sourceFileName();
        info.sourceLineNumber = ours->sourceLineNumber();
        info.stackTrace = ours->stackTrace();
    } else {
        info.message = exception->what();
    }
    return info;
}

namespace detail {

LoggerName::LoggerName(std::string_view name)
    : size_(name.size()) {
    if (size_ <= INLINE_CAPACITY) {
        std::copy(name.begin(), name.end(), inline_);
    } else {
        heap_ = name;
    }
}

} // namespace detail

Logger::Logger(std::shared_ptr<handler::LogHandler> handler, const level::Level& level,
               std::string_view name)
    : handler_(std::move(handler))
    , level_(level)
    , name_(name) {}

void Logger::log(const LogMessage& msg) const {
    if (msg.level.value >= level_.value) {
        handler_->handle(msg);
    }
}

void Logger::log(const level::Level& level, std::string msg, const std::exception* exception,
                 const Attributes& attributes, const LogMessageSourceContext& sourceContext) const {
    // The clock is read before the exception is summarised, whose stack text may take long.
    Timestamp timestamp = currentTimestamp();
    log(LogMessage{level, std::move(msg), std::string(name()), timestamp,
                   ExceptionInfo::from(exception), sourceContext, attributes});
}

void Logger::log(const level::Level& level, const std::exception& exception,
                 const Attributes& attributes, const LogMessageSourceContext& sourceContext) const {
    std::string msg = platform::dynamicClassName(exception);
    msg += ": ";
    const auto* ours = dynamic_cast<const platform::Exception*>(&exception);
    msg += ours != nullptr ? std::string_view(ours->message()) : std::string_view(exception.what());
    log(level, std::move(msg), &exception, attributes, sourceContext);
}

void Logger::trace(std::string msg, const std::exception* exception, const Attributes& attributes,
                   const LogMessageSourceContext& sourceContext) const {
    log(level::Level::TRACE, std::move(msg), exception, attributes, sourceContext);
}
void Logger::trace(const std::exception& exception, const Attributes& attributes,
                   const LogMessageSourceContext& sourceContext) const {
    log(level::Level::TRACE, exception, attributes, sourceContext);
}
void Logger::debug_(std::string msg, const std::exception* exception, const Attributes& attributes,
                    const LogMessageSourceContext& sourceContext) const {
    log(level::Level::DEBUG, std::move(msg), exception, attributes, sourceContext);
}
void Logger::debug_(const std::exception& exception, const Attributes& attributes,
                    const LogMessageSourceContext& sourceContext) const {
    log(level::Level::DEBUG, exception, attributes, sourceContext);
}
void Logger::info(std::string msg, const std::exception* exception, const Attributes& attributes,
                  const LogMessageSourceContext& sourceContext) const {
    log(level::Level::INFO, std::move(msg), exception, attributes, sourceContext);
}
void Logger::info(const std::exception& exception, const Attributes& attributes,
                  const LogMessageSourceContext& sourceContext) const {
    log(level::Level::INFO, exception, attributes, sourceContext);
}
void Logger::warn(std::string msg, const std::exception* exception, const Attributes& attributes,
                  const LogMessageSourceContext& sourceContext) const {
    log(level::Level::WARN, std::move(msg), exception, attributes, sourceContext);
}
void Logger::warn(const std::exception& exception, const Attributes& attributes,
                  const LogMessageSourceContext& sourceContext) const {
    log(level::Level::WARN, exception, attributes, sourceContext);
}
void Logger::error(std::string msg, const std::exception* exception, const Attributes& attributes,
                   const LogMessageSourceContext& sourceContext) const {
    log(level::Level::ERROR, std::move(msg), exception, attributes, sourceContext);
}
void Logger::error(const std::exception& exception, const Attributes& attributes,
                   const LogMessageSourceContext& sourceContext) const {
    log(level::Level::ERROR, exception, attributes, sourceContext);
}

LogBuilder Logger::builder() const {
    return LogBuilder::forLogger(*this);
}
LogBuilder Logger::traceBuilder() const {
    return builder().lvl(level::Level::TRACE);
}
LogBuilder Logger::debugBuilder() const {
    return builder().lvl(level::Level::DEBUG);
}
LogBuilder Logger::infoBuilder() const {
    return builder().lvl(level::Level::INFO);
}
LogBuilder Logger::warnBuilder() const {
    return builder().lvl(level::Level::WARN);
}
LogBuilder Logger::errorBuilder() const {
    return builder().lvl(level::Level::ERROR);
}

LogBuilder::LogBuilder(const Logger& logger)
    : level_(logger.level())
    , logger_(logger) {}

LogBuilder LogBuilder::forLogger(const Logger& logger) {
    return LogBuilder(logger);
}

LogBuilder& LogBuilder::lvl(level::Level level) {
    level_ = std::move(level);
    return *this;
}

LogBuilder& LogBuilder::msg(std::string message) {
    message_ = std::move(message);
    return *this;
}

LogBuilder& LogBuilder::exc(std::exception_ptr exception) {
    exception_ = std::move(exception);
    return *this;
}

LogBuilder& LogBuilder::attr(std::string key, std::string value) {
    attributes_.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

void LogBuilder::log(const LogMessageSourceContext& sourceContext) const {
    Timestamp timestamp = currentTimestamp();
    std::optional<ExceptionInfo> exceptionInfo;
    if (exception_) {
        // Rethrowing a stored exception does not pass the throw hook, so its stack stays the
        // one captured where it was first thrown.
        try {
            std::rethrow_exception(exception_);
        } catch (const std::exception& exception) {
            exceptionInfo = ExceptionInfo::from(&exception);
        } catch (...) {
        }
    }
    logger_.log(LogMessage{level_, message_, std::string(logger_.name()), timestamp,
                           std::move(exceptionInfo), sourceContext, attributes_});
}

} // namespace logvane::logger
