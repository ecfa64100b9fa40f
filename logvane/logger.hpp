#pragma once

// Log records and the loggers that build them.
//
// A Logger is a small value (handler, minimum level, name) handed out by the logger factory.
// Its operations build a complete LogMessage, clock reading and attribute copy included, and
// then pass it to the handler when its level value is at least the logger's. Nothing here
// catches: what the handler throws reaches the caller. A Logger is copied, never shared; the
// handler it holds is shared by every logger of a factory, on every thread.
//
// Every operation that makes a record ends with the call site, filled in where the call is
// written; callers never pass it.

#include "logvane/level.hpp"
#include "platform/source_location.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace logvane::handler {
class LogHandler;
}

namespace logvane::logger {

using Attributes = std::unordered_map<std::string, std::string>;

// Wall-clock time in 100-nanosecond units. Records are shown in the system's local time zone.
using TimestampTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using Timestamp = std::chrono::time_point<std::chrono::system_clock, TimestampTicks>;

Timestamp currentTimestamp();

// The dotted module path of a source file, which names the loggers of the code in it: the path
// without its extension, "/" turned into "." and a leading "source/" dropped
// ("korvo_http_transport/http1/transport.cpp" -> "korvo_http_transport.http1.transport").
// Writes at most path.size() characters to `out` and returns how many.
constexpr std::size_t writeModuleName(std::string_view path, char* out) {
    constexpr std::string_view servicePrefix = "source/";
    if (path.substr(0, servicePrefix.size()) == servicePrefix) {
        path.remove_prefix(servicePrefix.size());
    }
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        path = path.substr(0, dot);
    }
    for (std::size_t index = 0; index < path.size(); ++index) {
        out[index] = path[index] == '/' ? '.' : path[index];
    }
    return path.size();
}

std::string moduleNameOf(std::string_view path);

struct LogMessageSourceContext {
    std::string moduleName;
    std::string functionName;
    std::string fileName;
    std::uint64_t lineNumber = 0;

    // The context of `location`; as a default argument, that of the caller.
    static LogMessageSourceContext
    here(std::source_location location = std::source_location::current());

    friend bool operator==(const LogMessageSourceContext&,
                           const LogMessageSourceContext&) = default;
};

// What the log shows of an exception.
struct ExceptionInfo {
    std::string message;
    std::string sourceFileName;
    std::uint64_t sourceLineNumber = 0;
    std::string exceptionClassName;
    std::optional<std::string> stackTrace;

    // Absent for a null pointer. A platform::Exception gives its message, creation site and
    // the stack captured when it was thrown; any other std::exception gives what(), an empty
    // file, line 0 and no stack.
    static std::optional<ExceptionInfo> from(const std::exception* exception);

    friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

// One log record; never changed once built.
struct LogMessage {
    level::Level level;
    std::string message;
    std::string loggerName;
    Timestamp timestamp;
    std::optional<ExceptionInfo> exception;
    LogMessageSourceContext sourceContext;
    Attributes attributes;
};

class LogBuilder;

namespace detail {

// The logger's name. Every log call makes a Logger, so names of ordinary length are kept
// inside the object rather than on the heap.
class LoggerName {
public:
    explicit LoggerName(std::string_view name);

    std::string_view view() const {
        return size_ <= INLINE_CAPACITY ? std::string_view(inline_, size_)
                                        : std::string_view(heap_);
    }

private:
    static constexpr std::size_t INLINE_CAPACITY = 64;
    std::size_t size_;
    char inline_[INLINE_CAPACITY];
    std::string heap_;
};

} // namespace detail

class Logger {
public:
    Logger(std::shared_ptr<handler::LogHandler> handler, const level::Level& level,
           std::string_view name);

    const std::shared_ptr<handler::LogHandler>& handler() const { return handler_; }
    const level::Level& level() const { return level_; }
    std::string_view name() const { return name_.view(); }

    // The level test: hands `msg` to the handler when its level value is at least this
    // logger's.
    void log(const LogMessage& msg) const;

    void log(const level::Level& level, std::string msg, const std::exception* exception = nullptr,
             const Attributes& attributes = {},
             const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;

    // The message is the exception's dotted class name, ": " and its message.
    void log(const level::Level& level, const std::exception& exception,
             const Attributes& attributes = {},
             const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;

    // log(<level>, ...) for each of the five levels.
    void
    trace(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void
    trace(const std::exception& exception, const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void
    debug_(std::string msg, const std::exception* exception = nullptr,
           const Attributes& attributes = {},
           const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void
    debug_(const std::exception& exception, const Attributes& attributes = {},
           const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void info(std::string msg, const std::exception* exception = nullptr,
              const Attributes& attributes = {},
              const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void info(const std::exception& exception, const Attributes& attributes = {},
              const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void warn(std::string msg, const std::exception* exception = nullptr,
              const Attributes& attributes = {},
              const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void warn(const std::exception& exception, const Attributes& attributes = {},
              const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void
    error(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;
    void
    error(const std::exception& exception, const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;

    LogBuilder builder() const;
    LogBuilder traceBuilder() const;
    LogBuilder debugBuilder() const;
    LogBuilder infoBuilder() const;
    LogBuilder warnBuilder() const;
    LogBuilder errorBuilder() const;

private:
    std::shared_ptr<handler::LogHandler> handler_;
    level::Level level_;
    detail::LoggerName name_;
};

// Fluent construction of one record through a logger:
//
//     logger.warnBuilder().msg("Slow request.").attr("path", path).log();
//
// Each setter returns this same builder. `log` builds a fresh record each time it is called
// and leaves the builder unchanged; the record's level test is the logger's. Unlike the
// exception forms of Logger, an exception given here does not make the message.
class LogBuilder {
public:
    static LogBuilder forLogger(const Logger& logger);

    LogBuilder& lvl(level::Level level);
    LogBuilder& msg(std::string message);
    // Usually std::current_exception() inside a catch block; an exception that is not a
    // std::exception is ignored.
    LogBuilder& exc(std::exception_ptr exception);
    LogBuilder& attr(std::string key, std::string value);

    void log(const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here()) const;

private:
    explicit LogBuilder(const Logger& logger);

    level::Level level_;
    std::string message_;
    Logger logger_;
    std::exception_ptr exception_;
    Attributes attributes_;
};

} // namespace logvane::logger
