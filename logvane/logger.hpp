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

// Module names.
//
// A module is named after its source file's path below the library root, the folder that
// holds the package folders: without its extension, "/" turned into "." and a leading
// "source/" dropped ("korvo_http_transport/http1/transport.cpp" gives
// "korvo_http_transport.http1.transport", "source/app.cpp" gives "app"). The root is not
// assumed: a compilation names a header by the path it found it under, so an application that
// includes streams/types/buffered.hpp from its own build sees it as, say,
// "/src/guestlist/streams/types/buffered.hpp". The call site therefore carries, besides its own
// path, the path under which the same compilation saw this package's own header; what precedes
// "logvane/..." there is the root, and is removed from call-site paths that begin with it.
// Paths outside the root (an application's own files) are named by the same rule, whole.

// The root that a compilation which sees `headerName` (a path below the root, such as
// "logvane/logger.hpp") as `headerPath` uses: "" for "logvane/logger.hpp" itself, "/src/x/" for
// "/src/x/logvane/logger.hpp"; "" when `headerPath` does not end in `headerName`.
constexpr std::string_view libraryRootOf(std::string_view headerPath, std::string_view headerName) {
    if (!headerPath.ends_with(headerName)) {
        return {};
    }
    std::string_view root = headerPath.substr(0, headerPath.size() - headerName.size());
    return root.empty() || root.ends_with('/') ? root : std::string_view();
}

// The part of `path` that the module name is made of: below `libraryRoot` when it lies there,
// without a leading "source/" and without the file's extension ("/src/g/source/app.cpp" below
// "/src/g/" gives "app").
constexpr std::string_view modulePathOf(std::string_view path, std::string_view libraryRoot = {}) {
    if (!libraryRoot.empty() && path.starts_with(libraryRoot)) {
        path.remove_prefix(libraryRoot.size());
    }
    constexpr std::string_view servicePrefix = "source/";
    if (path.starts_with(servicePrefix)) {
        path.remove_prefix(servicePrefix.size());
    }
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        path = path.substr(0, dot);
    }
    return path;
}

// `modulePath` with "/" as ".", in place of what `out` held.
void assignModuleName(std::string& out, std::string_view modulePath);

// The module name of the file at `path` (relative to the root, or below `libraryRoot`).
std::string moduleNameOf(std::string_view path, std::string_view libraryRoot = {});

// Where a log call is written, as its default arguments capture it. Small and made at compile
// time where the compiler can, since every call builds one.
struct CallSite {
    std::source_location location;
    // The file's path below the library root, without its extension (modulePathOf).
    std::string_view modulePath;

    // `libraryHeader` is this header's path as the caller's compilation sees it; as a default
    // argument it is expanded here, and so names this header in every compilation.
    static constexpr CallSite here(std::source_location location = std::source_location::current(),
                                   const char* libraryHeader = __FILE__) {
        return {location, modulePathOf(location.file_name(),
                                       libraryRootOf(libraryHeader, "logvane/logger.hpp"))};
    }
};

struct LogMessageSourceContext {
    std::string moduleName;
    std::string functionName;
    std::string fileName;
    std::uint64_t lineNumber = 0;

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

// One log record; never changed once built. A handler receives it for the duration of its
// `handle` call; one that keeps a record keeps a copy.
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
             const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;

    // The message is the exception's dotted class name, ": " and its message.
    void log(const level::Level& level, const std::exception& exception,
             const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;

    // log(<level>, ...) for each of the five levels.
    void trace(std::string msg, const std::exception* exception = nullptr,
               const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;
    void trace(const std::exception& exception, const Attributes& attributes = {},
               const CallSite& site = CallSite::here()) const;
    void debug_(std::string msg, const std::exception* exception = nullptr,
                const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;
    void debug_(const std::exception& exception, const Attributes& attributes = {},
                const CallSite& site = CallSite::here()) const;
    void info(std::string msg, const std::exception* exception = nullptr,
              const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;
    void info(const std::exception& exception, const Attributes& attributes = {},
              const CallSite& site = CallSite::here()) const;
    void warn(std::string msg, const std::exception* exception = nullptr,
              const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;
    void warn(const std::exception& exception, const Attributes& attributes = {},
              const CallSite& site = CallSite::here()) const;
    void error(std::string msg, const std::exception* exception = nullptr,
               const Attributes& attributes = {}, const CallSite& site = CallSite::here()) const;
    void error(const std::exception& exception, const Attributes& attributes = {},
               const CallSite& site = CallSite::here()) const;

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

    void log(const CallSite& site = CallSite::here()) const;

private:
    explicit LogBuilder(const Logger& logger);

    level::Level level_;
    std::string message_;
    Logger logger_;
    std::exception_ptr exception_;
    Attributes attributes_;
};

namespace detail {

// The record that one log call builds. Its texts keep their storage from one call of a thread
// to the next, so that a thread that has logged a few times builds records without allocating.
// A call made while the thread's record is in use (a handler that logs) or after the thread has
// given it up at its exit gets a record of its own.
class RecordLease {
public:
    RecordLease();
    ~RecordLease();
    RecordLease(const RecordLease&) = delete;
    RecordLease& operator=(const RecordLease&) = delete;

    LogMessage& record() { return *record_; }

    // sourceContext.moduleName, functionName and fileName for `site`, made again only when the
    // thread's previous record came from another call site.
    void setCallSite(const CallSite& site);

private:
    LogMessage* record_;
    std::unique_ptr<LogMessage> own_;
};

// The message of the exception forms: the exception's dotted class name, ": " and its message.
void assignExceptionMessage(std::string& out, const std::exception& exception);

// Completes `record`, whose message and call site are set: level, the logger's name, the time
// (read now), the exception's summary and a copy of the attributes; then the logger's level
// test.
void completeAndLog(const Logger& logger, LogMessage& record, const level::Level& level,
                    const std::exception* exception, const Attributes& attributes);

} // namespace detail

} // namespace logvane::logger
