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
#include <limits>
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
// Made at compile time and kept to three words (the text, the call site and the sizes of both
// the text and the module path within the call site's file name), because it is built on the
// caller's stack on every call, also when the level suppresses the call: each word more is a
// store more on that road. The logger name is made only for a call that may pass.
template <class... Args>
class LogFormat {
public:
    // `libraryHeader`: see CallSite::here.
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
    consteval LogFormat(const Text& text,
                        std::source_location location = std::source_location::current(),
                        const char* libraryHeader = __FILE__)
        : text_(std::string_view(text).data())
        , location_(location)
        , textSize_(static_cast<std::uint32_t>(std::string_view(text).size())) {
        platform::format::checkFormat<Args...>(std::string_view(text));
        std::string_view fileName = location.file_name();
        std::string_view modulePath = logger::modulePathOf(
            fileName, logger::libraryRootOf(libraryHeader, "logvane/log_functions.hpp"));
        moduleBegin_ = static_cast<std::uint16_t>(modulePath.data() - fileName.data());
        moduleSize_ = static_cast<std::uint16_t>(modulePath.size());
        if (fileName.size() > std::numeric_limits<std::uint16_t>::max()) {
            sourcePathIsTooLongForALogCall();
        }
    }

    constexpr std::string_view text() const { return {text_, textSize_}; }
    constexpr CallSite callSite() const {
        return {location_, std::string_view(location_.file_name() + moduleBegin_, moduleSize_)};
    }

private:
    // Not constexpr on purpose: reaching it stops the build, and the compiler names it.
    static void sourcePathIsTooLongForALogCall();

    const char* text_;
    std::source_location location_;
    std::uint32_t textSize_;
    std::uint16_t moduleBegin_ = 0;
    std::uint16_t moduleSize_ = 0;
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
    platform::format::formatCheckedTo(call.message(), fmt.text(), args...);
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
