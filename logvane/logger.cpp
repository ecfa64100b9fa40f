/*
 * Builds log records and passes them through a logger's level test to its handler. An operation
 * leases a record through RecordLease, sets its message and call site, and lets completeAndLog
 * fill in the rest before Logger::log(const LogMessage&) compares levels. The leased record
 * normally belongs to the thread and is used again by its next call, so each step must overwrite
 * or clear what the previous call left there. LogBuilder gathers the same parts first and takes
 * that road when its log is called.
 */
#include "logvane/logger.hpp"

#include "logvane/handler.hpp"
#include "platform/exception.hpp"

#include <algorithm>

namespace logvane::logger {

Timestamp currentTimestamp() {
    // The cast cuts off what is finer than a tick: 1,234,567,890 ns become 12,345,678 ticks of 100
    // ns.
    return std::chrono::time_point_cast<TimestampTicks>(std::chrono::system_clock::now());
}

void assignModuleName(std::string& out, std::string_view modulePath) {
    out.assign(modulePath);
    // Replaced in place, so that `out` can keep its storage. "http1/transport" becomes
    // "http1.transport".
    std::replace(out.begin(), out.end(), '/', '.');
}

std::string moduleNameOf(std::string_view path, std::string_view libraryRoot) {
    std::string name;
    assignModuleName(name, modulePathOf(path, libraryRoot));
    return name;
}

std::optional<ExceptionInfo> ExceptionInfo::from(const std::exception* exception) {
    if (exception == nullptr) {
        return std::nullopt;
    }
    ExceptionInfo info;
    // Taken from the object's dynamic type, so a derived exception passed as std::exception still
    // shows its own class.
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

namespace {

// The call site that a thread's record was last filled from.
struct CallSiteKey {
    // The null defaults match no real call site, so a thread's first call always fills the
    // context.
    const char* fileName = nullptr;
    const char* functionName = nullptr;
    std::uint_least32_t line = 0;
    std::string_view modulePath;

    static CallSiteKey of(const CallSite& site) {
        return {site.location.file_name(), site.location.function_name(), site.location.line(),
                site.modulePath};
    }

    // Texts of the same address are the same texts: call-site strings are literals.
    bool operator==(const CallSiteKey& other) const {
        // Equal texts at different addresses count as different here, which costs no more than
        // filling the context again.
        return fileName == other.fileName && functionName == other.functionName &&
               line == other.line && modulePath.data() == other.modulePath.data() &&
               modulePath.size() == other.modulePath.size();
    }
};

// `callSite` describes what record.sourceContext was last filled from, so the two must change
// together. `inUse` is true while a RecordLease holds the record.
struct ThreadRecord {
    LogMessage record;
    CallSiteKey callSite;
    bool inUse = false;
    ~ThreadRecord();
};

// Trivially destructible, so still readable while and after the thread's record is destroyed
// (a log call from another thread-local object's destructor).
thread_local bool threadRecordGone = false;
thread_local ThreadRecord threadRecord;

ThreadRecord::~ThreadRecord() {
    // Set in the destructor's body, which runs before the members are destroyed, so that a log
    // call made from then on no longer borrows this record.
    threadRecordGone = true;
}

void fillCallSite(LogMessageSourceContext& context, const CallSite& site) {
    assignModuleName(context.moduleName, site.modulePath);
    context.functionName.assign(site.location.function_name());
    context.fileName.assign(site.location.file_name());
    context.lineNumber = site.location.line();
}

} // namespace

RecordLease::RecordLease() {
    // The order of the tests matters: once the thread's record is gone, the first one keeps the
    // second from touching it.
    if (!threadRecordGone && !threadRecord.inUse) {
        threadRecord.inUse = true;
        record_ = &threadRecord.record;
    } else {
        own_ = std::make_unique<LogMessage>();
        record_ = own_.get();
    }
}

RecordLease::~RecordLease() {
    // An empty own_ means that the thread's record was borrowed and must be given back. This also
    // happens when a handler throws, since the lease is then destroyed as the exception leaves the
    // log call.
    if (!own_) {
        threadRecord.inUse = false;
    }
}

void RecordLease::setCallSite(const CallSite& site) {
    // A record of its own starts empty, so there is nothing to compare with. The thread's key must
    // stay untouched here, as it belongs to the record of an outer call, or is already destroyed.
    if (own_) {
        fillCallSite(record_->sourceContext, site);
        return;
    }
    CallSiteKey key = CallSiteKey::of(site);
    // A log line inside a loop finds its own key again and skips four assignments, leaving the
    // source context as it stands.
    if (!(threadRecord.callSite == key)) {
        fillCallSite(record_->sourceContext, site);
        threadRecord.callSite = key;
    }
}

void assignExceptionMessage(std::string& out, const std::exception& exception) {
    out = platform::dynamicClassName(exception);
    out += ": ";
    // The same choice as in ExceptionInfo::from, so the text after ": " equals the message in the
    // record's exception summary.
    const auto* ours = dynamic_cast<const platform::Exception*>(&exception);
    out += ours != nullptr ? std::string_view(ours->message()) : std::string_view(exception.what());
}

// Does all its work before the level test, so a record that the logger then drops has cost the
// clock reading, the exception summary and the attribute copy as well.
void completeAndLog(const Logger& logger, LogMessage& record, const level::Level& level,
                    const std::exception* exception, const Attributes& attributes) {
    record.level = level;
    record.loggerName.assign(logger.name());
    // The clock is read before the exception is summarised, whose stack text may take long.
    record.timestamp = currentTimestamp();
    // Assigned for a null pointer too, which removes the summary left by an earlier record.
    record.exception = ExceptionInfo::from(exception);
    // The assignment is skipped only when both maps are empty. With attributes left over and none
    // given it must run, or the old ones would show up in this record.
    if (!record.attributes.empty() || !attributes.empty()) {
        record.attributes = attributes;
    }
    logger.log(record);
}

LoggerName::LoggerName(std::string_view name)
    : size_(name.size()) {
    // A name of 64 characters still fits inline, one of 65 goes to the heap. view() repeats this
    // comparison to pick the storage, so both must use the same limit. The inline text has no
    // terminating null; size_ alone bounds it.
    if (size_ <= INLINE_CAPACITY) {
        std::copy(name.begin(), name.end(), inline_);
    } else {
        heap_ = name;
    }
}

} // namespace detail

// The handler must not be null, because log calls it without a test.
Logger::Logger(std::shared_ptr<handler::LogHandler> handler, const level::Level& level,
               std::string_view name)
    : handler_(std::move(handler))
    , level_(level)
    , name_(name) {}

void Logger::log(const LogMessage& msg) const {
    // The bound is inclusive: a logger at INFO (30) passes INFO and WARN (40) and drops DEBUG
    // (20). `msg` may be the thread's reused record, which the next log call overwrites; hence a
    // handler that keeps it needs a copy.
    if (msg.level.value >= level_.value) {
        handler_->handle(msg);
    }
}

// The site fills only the source context here. The logger name comes from this logger, so it can
// differ from the calling module's name, unlike in log_functions.
void Logger::log(const level::Level& level, std::string msg, const std::exception* exception,
                 const Attributes& attributes, const CallSite& site) const {
    detail::RecordLease lease;
    LogMessage& record = lease.record();
    record.message.assign(msg);
    lease.setCallSite(site);
    detail::completeAndLog(*this, record, level, exception, attributes);
}

void Logger::log(const level::Level& level, const std::exception& exception,
                 const Attributes& attributes, const CallSite& site) const {
    detail::RecordLease lease;
    LogMessage& record = lease.record();
    detail::assignExceptionMessage(record.message, exception);
    lease.setCallSite(site);
    detail::completeAndLog(*this, record, level, &exception, attributes);
}

void Logger::trace(std::string msg, const std::exception* exception, const Attributes& attributes,
                   const CallSite& site) const {
    // This and the other level methods hand the received site on; the default argument of log
    // would record this file as the origin.
    log(level::Level::TRACE, std::move(msg), exception, attributes, site);
}
void Logger::trace(const std::exception& exception, const Attributes& attributes,
                   const CallSite& site) const {
    log(level::Level::TRACE, exception, attributes, site);
}
void Logger::debug_(std::string msg, const std::exception* exception, const Attributes& attributes,
                    const CallSite& site) const {
    log(level::Level::DEBUG, std::move(msg), exception, attributes, site);
}
void Logger::debug_(const std::exception& exception, const Attributes& attributes,
                    const CallSite& site) const {
    log(level::Level::DEBUG, exception, attributes, site);
}
void Logger::info(std::string msg, const std::exception* exception, const Attributes& attributes,
                  const CallSite& site) const {
    log(level::Level::INFO, std::move(msg), exception, attributes, site);
}
void Logger::info(const std::exception& exception, const Attributes& attributes,
                  const CallSite& site) const {
    log(level::Level::INFO, exception, attributes, site);
}
void Logger::warn(std::string msg, const std::exception* exception, const Attributes& attributes,
                  const CallSite& site) const {
    log(level::Level::WARN, std::move(msg), exception, attributes, site);
}
void Logger::warn(const std::exception& exception, const Attributes& attributes,
                  const CallSite& site) const {
    log(level::Level::WARN, exception, attributes, site);
}
void Logger::error(std::string msg, const std::exception* exception, const Attributes& attributes,
                   const CallSite& site) const {
    log(level::Level::ERROR, std::move(msg), exception, attributes, site);
}
void Logger::error(const std::exception& exception, const Attributes& attributes,
                   const CallSite& site) const {
    log(level::Level::ERROR, exception, attributes, site);
}

// The builder copies this logger, so it may outlive it.
LogBuilder Logger::builder() const {
    return LogBuilder::forLogger(*this);
}
LogBuilder Logger::traceBuilder() const {
    // lvl returns a reference to the temporary builder, and the result is copied from it before
    // the temporary is destroyed.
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

// Starting at the logger's own level means that a builder on which lvl is never called makes
// records that just pass the test.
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
    // A key given twice keeps the later value.
    attributes_.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

void LogBuilder::log(const CallSite& site) const {
    detail::RecordLease lease;
    LogMessage& record = lease.record();
    // Message and attributes are copied into the record, not moved, so the builder can log again.
    record.message.assign(message_);
    lease.setCallSite(site);
    if (!exception_) {
        detail::completeAndLog(logger_, record, level_, nullptr, attributes_);
        return;
    }
    // Rethrowing a stored exception does not pass the throw hook, so its stack stays the one
    // captured where it was first thrown.
    try {
        // An exception_ptr gives no access to its object, so rethrowing is the way to reach it as
        // a std::exception.
        std::rethrow_exception(exception_);
    } catch (const std::exception& exception) {
        // Called from inside the catch block, while the exception is alive. What a log handler
        // throws here reaches the caller, since the catch (...) below covers only the try block.
        detail::completeAndLog(logger_, record, level_, &exception, attributes_);
        return;
    } catch (...) {
    }
    // Reached when the stored object is not a std::exception: the record is still logged, without
    // an exception summary.
    detail::completeAndLog(logger_, record, level_, nullptr, attributes_);
}

} // namespace logvane::logger
