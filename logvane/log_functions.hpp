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
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace logvane {
// Defined with the package in logvane/logvane.hpp.
logger::Logger getLogger(std::string_view name);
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

// A checked format string that also carries its call site, with the module name worked out
// when the code is built so that a suppressed call allocates nothing.
template <class... Args>
class LogFormat {
public:
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
    consteval LogFormat(const Text& text,
                        std::source_location location = std::source_location::current())
        : format_(text, location) {
        std::string_view file = location.file_name();
        if (file.size() <= MODULE_NAME_CAPACITY) {
            moduleNameSize_ = logger::writeModuleName(file, moduleName_.data());
        } else {
            moduleNameSize_ = MODULE_NAME_CAPACITY + 1;
        }
    }

    const platform::format::FormatString<Args...>& format() const { return format_; }
    const std::source_location& location() const { return format_.location(); }

    // Empty when the path was too long to work out at build time.
    std::string_view precomputedModuleName() const {
        return moduleNameSize_ <= MODULE_NAME_CAPACITY
                   ? std::string_view(moduleName_.data(), moduleNameSize_)
                   : std::string_view();
    }

private:
    static constexpr std::size_t MODULE_NAME_CAPACITY = 96;
    platform::format::FormatString<Args...> format_;
    std::array<char, MODULE_NAME_CAPACITY> moduleName_{};
    std::size_t moduleNameSize_ = 0;
};

namespace detail {

// Builds and hands over the record of a format call whose level test has passed.
void logFormatted(const logger::Logger& logger, const level::Level& level, std::string text,
                  std::string_view moduleName, const std::source_location& location);

template <class... Args>
void logIfEnabled(const level::Level& level, const LogFormat<Args...>& fmt, const Args&... args) {
    std::string_view moduleName = fmt.precomputedModuleName();
    std::string longModuleName;
    if (moduleName.empty()) {
        longModuleName = logger::moduleNameOf(fmt.location().file_name());
        moduleName = longModuleName;
    }
    logger::Logger logger = getLogger(moduleName);
    if (logger.level().value > level.value) {
        return;
    }
    logFormatted(logger, level, platform::format::format(fmt.format(), args...), moduleName,
                 fmt.location());
}

} // namespace detail

template <class... Args>
void traceF(const LogFormat<std::type_identity_t<Args>...>& fmt, const Args&... args) {
    detail::logIfEnabled(level::Level::TRACE, fmt, args...);
}

template <class... Args>
void debugF(const LogFormat<std::type_identity_t<Args>...>& fmt, const Args&... args) {
    detail::logIfEnabled(level::Level::DEBUG, fmt, args...);
}

template <class... Args>
void infoF(const LogFormat<std::type_identity_t<Args>...>& fmt, const Args&... args) {
    detail::logIfEnabled(level::Level::INFO, fmt, args...);
}

template <class... Args>
void warnF(const LogFormat<std::type_identity_t<Args>...>& fmt, const Args&... args) {
    detail::logIfEnabled(level::Level::WARN, fmt, args...);
}

template <class... Args>
void errorF(const LogFormat<std::type_identity_t<Args>...>& fmt, const Args&... args) {
    detail::logIfEnabled(level::Level::ERROR, fmt, args...);
}

} // namespace logvane::log_functions
