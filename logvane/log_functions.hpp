#pragma once

// The log calls of the whole system.
//
//     logvane::log_functions::info("Added entry.");
//     logvane::log_functions::traceF("Read %d elements from internal buffer.", count);
//
// Each call asks the process-wide logger factory for the logger named after the calling
// module (the call site's file path without its extension, "/" as ".", a leading "source/"
// dropped: korvo_http_transport/http1/transport.cpp logs as
// "korvo_http_transport.http1.transport") and passes the call on to it. No logger is cached,
// so level changes apply from the next call on. The plain functions build the whole record
// before the level test; the format functions test the level first and render their
// arguments only when the record will be made. Format strings are checked against their
// arguments when the code is built (see platform/format.hpp for what each placeholder
// accepts). Nothing here catches; the default provider's handler reports its own failures on
// standard error.

#include "logvane/logger.hpp"
#include "platform/format.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace logvane {
// Defined with the package in logvane/logvane.hpp.
logger::Logger getLogger(std::string_view name);

namespace detail {
// The process-wide factory's lowest passing level value, published by the first call of
// mayAnyLoggerPass; null until then, or when the factory cannot tell.
inline std::atomic<const std::atomic<std::int32_t>*> processLeastPassingLevelValue{nullptr};
bool mayAnyLoggerPassSlow(std::int32_t levelValue);
} // namespace detail

// False when the process-wide factory is sure that no logger passes a record of `levelValue`.
inline bool mayAnyLoggerPass(std::int32_t levelValue) {
    const auto* least = detail::processLeastPassingLevelValue.load(std::memory_order_acquire);
    if (least != nullptr) {
        return levelValue >= least->load(std::memory_order_acquire);
    }
    return detail::mayAnyLoggerPassSlow(levelValue);
}
} // namespace logvane

namespace logvane::log_functions {

using logger::Attributes;
using logger::LogMessageSourceContext;

void log(const level::Level& level, std::string msg, const std::exception* exception = nullptr,
         const Attributes& attributes = {},
         const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());

// The message is the exception's dotted class name, ": " and its message.
void log(const level::Level& level, const std::exception& exception,
         const Attributes& attributes = {},
         const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());

void trace(std::string msg, const std::exception* exception = nullptr,
           const Attributes& attributes = {},
           const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());
void debug_(std::string msg, const std::exception* exception = nullptr,
            const Attributes& attributes = {},
            const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());
void info(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());
void warn(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {},
          const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());
void error(std::string msg, const std::exception* exception = nullptr,
           const Attributes& attributes = {},
           const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());
void error(const std::exception& exception, const Attributes& attributes = {},
           const LogMessageSourceContext& sourceContext = LogMessageSourceContext::here());

// A checked format string that also carries its call site. It is kept small (the text and a
// pointer to the call site) because it is built on the caller's stack on every call, also when
// the level suppresses the call; the logger name is worked out only for a call that may pass.
template <class... Args>
using LogFormat = platform::format::FormatString<Args...>;

namespace detail {

// Builds and hands over the record of a format call whose level test has passed.
void logFormatted(const logger::Logger& logger, const level::Level& level, std::string text,
                  std::string_view moduleName, const std::source_location& location);

// The part of a format call past the pre-test, kept out of line so that a suppressed call
// costs the caller a load and a comparison.
template <class... Args>
[[gnu::noinline]] void logIfEnabled(const level::Level& level, LogFormat<Args...> fmt,
                                    const Args&... args) {
    std::string moduleName = logger::moduleNameOf(fmt.location().file_name());
    logger::Logger logger = getLogger(moduleName);
    if (logger.level().value > level.value) {
        return;
    }
    logFormatted(logger, level, platform::format::format(fmt, args...), moduleName,
                 fmt.location());
}

// Skipping the lookup changes nothing that can be observed: the logger it would return drops
// the record too. It keeps a suppressed call, made once per byte by the request parser's
// buffered reads, down to a few nanoseconds.
template <class... Args>
inline void logFormat(const level::Level& level, LogFormat<Args...> fmt, const Args&... args) {
    if (mayAnyLoggerPass(level.value)) {
        logIfEnabled(level, fmt, args...);
    }
}

} // namespace detail

template <class... Args>
void traceF(LogFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    detail::logFormat(level::Level::TRACE, fmt, args...);
}

template <class... Args>
void debugF(LogFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    detail::logFormat(level::Level::DEBUG, fmt, args...);
}

template <class... Args>
void infoF(LogFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    detail::logFormat(level::Level::INFO, fmt, args...);
}

template <class... Args>
void warnF(LogFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    detail::logFormat(level::Level::WARN, fmt, args...);
}

template <class... Args>
void errorF(LogFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    detail::logFormat(level::Level::ERROR, fmt, args...);
}

} // namespace logvane::log_functions
