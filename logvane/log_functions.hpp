#pragma once

// The log calls of the whole system.
//
//     logvane::log_functions::info("Added entry.");
//     logvane::log_functions::traceF("Read %d elements from internal buffer.", count);
//
// Each call asks the process-wide logger factory for the logger named after the calling
// module (the call site's file path below the library root, without its extension, "/" as ".",
// a leading "source/" dropped: korvo_http_transport/http1/transport.cpp logs as
// "korvo_http_transport.http1.transport", however the application's build names the file; see
// logvane/logger.hpp) and passes the call on to it. No logger is cached,
// so level changes apply from the next call on. The plain functions build the whole record
// before the level test; the format functions test the level first and render their
// arguments only when the record will be made. Format strings are checked against their
// arguments when the code is built (see platform/format.hpp for what each placeholder
// accepts). Nothing here catches; the default provider's handler reports its own failures on
// standard error.

#include "logvane/logger.hpp"
#include "platform/format.hpp"
#include "platform/source_location.hpp"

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
using logger::CallSite;

void log(const level::Level& level, std::string msg, const std::exception* exception = nullptr,
         const Attributes& attributes = {}, const CallSite& site = CallSite::here());

// The message is the exception's dotted class name, ": " and its message.
void log(const level::Level& level, const std::exception& exception,
         const Attributes& attributes = {}, const CallSite& site = CallSite::here());

void trace(std::string msg, const std::exception* exception = nullptr,
           const Attributes& attributes = {}, const CallSite& site = CallSite::here());
void debug_(std::string msg, const std::exception* exception = nullptr,
            const Attributes& attributes = {}, const CallSite& site = CallSite::here());
void info(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {}, const CallSite& site = CallSite::here());
void warn(std::string msg, const std::exception* exception = nullptr,
          const Attributes& attributes = {}, const CallSite& site = CallSite::here());
void error(std::string msg, const std::exception* exception = nullptr,
           const Attributes& attributes = {}, const CallSite& site = CallSite::here());
void error(const std::exception& exception, const Attributes& attributes = {},
           const CallSite& site = CallSite::here());

// A format string checked against its arguments when the code is built, with its call site.
// It is kept small (the text, the call site and the module path within it) and made at compile
// time, because it is built on the caller's stack on every call, also when the level
// suppresses the call; the logger name is made only for a call that may pass.
template <class... Args>
class LogFormat {
public:
    // `libraryHeader`: see CallSite::here.
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
    consteval LogFormat(const Text& text,
                        std::source_location location = std::source_location::current(),
                        const char* libraryHeader = __FILE__)
        : format_(text, location)
        , modulePath_(logger::modulePathOf(
              location.file_name(),
              logger::libraryRootOf(libraryHeader, "logvane/log_functions.hpp"))) {}

    constexpr const platform::format::FormatString<Args...>& format() const { return format_; }
    constexpr CallSite callSite() const { return {format_.location(), modulePath_}; }

private:
    platform::format::FormatString<Args...> format_;
    std::string_view modulePath_;
};

namespace detail {

// One format call whose level may pass: it resolves the calling module's logger, and when the
// level passes, the caller renders the message into message() and calls log().
class FormatCall {
public:
    FormatCall(const level::Level& level, const CallSite& site);

    bool passes() const { return passes_; }
    std::string& message() { return lease_.record().message; }
    void log();

private:
    const level::Level& level_;
    logger::detail::RecordLease lease_;
    logger::Logger logger_;
    bool passes_;
};

// The part of a format call past the pre-test, kept out of line so that a suppressed call
// costs the caller a load and a comparison.
template <class... Args>
[[gnu::noinline]] void logIfEnabled(const level::Level& level, const LogFormat<Args...>& fmt,
                                    const Args&... args) {
    FormatCall call(level, fmt.callSite());
    if (!call.passes()) {
        return;
    }
    platform::format::formatTo(call.message(), fmt.format(), args...);
    call.log();
}

// Skipping the lookup changes nothing that can be observed: the logger it would return drops
// the record too. It keeps a suppressed call, made once per byte by the request parser's
// buffered reads, down to a few nanoseconds.
template <class... Args>
inline void logFormat(const level::Level& level, const LogFormat<Args...>& fmt,
                      const Args&... args) {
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
