/*
 * Routes a log call to the logger named after the calling module. A plain call leases a record,
 * writes the call site into it, looks the logger up by the module name found there, fills in the
 * message and hands over to completeAndLog, which ends in the level test. FormatCall splits the
 * same work in two, so that its caller can render the message in between, and only when the level
 * passes.
 */
#include "logvane/log_functions.hpp"

#include "logvane/logvane.hpp"

namespace logvane::log_functions {

void log(const level::Level& level, std::string msg, const std::exception* exception,
         const Attributes& attributes, const CallSite& site) {
    logger::detail::RecordLease lease;
    // Comes before the lookup, because getLogger is given the module name that this call writes
    // into the record.
    lease.setCallSite(site);
    logger::LogMessage& record = lease.record();
    logger::Logger logger = getLogger(record.sourceContext.moduleName);
    // Copied, not moved, so that the record keeps the text storage it has gathered over earlier
    // calls.
    record.message.assign(msg);
    logger::detail::completeAndLog(logger, record, level, exception, attributes);
}

void log(const level::Level& level, const std::exception& exception, const Attributes& attributes,
         const CallSite& site) {
    logger::detail::RecordLease lease;
    lease.setCallSite(site);
    logger::LogMessage& record = lease.record();
    logger::Logger logger = getLogger(record.sourceContext.moduleName);
    logger::detail::assignExceptionMessage(record.message, exception);
    logger::detail::completeAndLog(logger, record, level, &exception, attributes);
}

void trace(std::string msg, const std::exception* exception, const Attributes& attributes,
           const CallSite& site) {
    // The site is passed on explicitly; left to its default argument, it would name this line
    // instead of the caller's.
    log(level::Level::TRACE, std::move(msg), exception, attributes, site);
}

void debug_(std::string msg, const std::exception* exception, const Attributes& attributes,
            const CallSite& site) {
    log(level::Level::DEBUG, std::move(msg), exception, attributes, site);
}

void info(std::string msg, const std::exception* exception, const Attributes& attributes,
          const CallSite& site) {
    log(level::Level::INFO, std::move(msg), exception, attributes, site);
}

void warn(std::string msg, const std::exception* exception, const Attributes& attributes,
          const CallSite& site) {
    log(level::Level::WARN, std::move(msg), exception, attributes, site);
}

void error(std::string msg, const std::exception* exception, const Attributes& attributes,
           const CallSite& site) {
    log(level::Level::ERROR, std::move(msg), exception, attributes, site);
}

void error(const std::exception& exception, const Attributes& attributes, const CallSite& site) {
    log(level::Level::ERROR, exception, attributes, site);
}

namespace detail {

namespace {

// Runs among FormatCall's member initialisers, so lease_ has to stay declared before logger_, and
// logger_ before passes_.
logger::Logger loggerFor(logger::detail::RecordLease& lease, const CallSite& site) {
    lease.setCallSite(site);
    return getLogger(lease.record().sourceContext.moduleName);
}

} // namespace

FormatCall::FormatCall(const level::Level& level, const CallSite& site)
    : level_(level)
    , logger_(loggerFor(lease_, site))
    , passes_(logger_.level().value <= level.value) {
    // A reused record may still hold the text of an earlier line. When the level fails, the
    // message is never rendered and nothing needs clearing.
    if (passes_) {
        message().clear();
    }
}

void FormatCall::log() {
    // Not a temporary: making and dropping an empty map is a noticeable part of a line's cost.
    static const Attributes noAttributes;
    logger::detail::completeAndLog(logger_, lease_.record(), level_, nullptr, noAttributes);
}

} // namespace detail

} // namespace logvane::log_functions
