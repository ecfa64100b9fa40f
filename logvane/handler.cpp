/*
 * Carries log messages to their destinations through handlers that can be nested.
 * SerializingLogHandler makes the text once and gives it to each of its writers, while the caching
 * handler stores the messages themselves. The multi, filter and level-mapped handlers only pass a
 * message on, within the caller's own call. Only the serializing handler turns failures into a
 * report; exceptions in the others reach their caller. Handlers and mappings are added without a
 * lock, so set them up before threads share the handler.
 */
#include "logvane/handler.hpp"

#include "logvane/console.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace logvane::handler {

namespace {

// One line on standard error. If standard error itself fails there is nowhere left to say so,
// and the failure of a log write must not reach the code that logged.
void reportFailure(std::string_view prefix, const std::exception& failure) {
    // The line is put together first so that it leaves in a single write.
    std::string line(prefix);
    line += failure.what();
    line += '\n';
    (void)console::writeWhole(stderr, line);
}

} // namespace

SerializingLogHandler::SerializingLogHandler(
    std::shared_ptr<writer::LogSerializer> serializer,
    std::vector<std::shared_ptr<writer::LogWriter>> writers)
    : serializer_(std::move(serializer))
    , writers_(std::move(writers)) {}

void SerializingLogHandler::handle(const LogMessage& msg) {
    // Exhausted memory is a failure of the fatal kind, like the error kinds that are not
    // std::exceptions at all: neither is reported here.
    try {
        std::string serialized = serializer_->serialize(msg);
        for (const auto& writer : writers_) {
            // The inner try keeps one failing writer from depriving the next ones of the entry. In
            // both try blocks bad_alloc has to be caught first, since it derives from
            // std::exception and would otherwise be reported and swallowed.
            try {
                writer->write(msg, serialized);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& failure) {
                reportFailure("Failed to write log message: ", failure);
            }
        }
        // Handed back only after the last writer has finished, because the writers work on this
        // text.
        writer::recycleTextBuffer(std::move(serialized));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        reportFailure("Failed to serialize log message: ", failure);
    }
}

void DiscardingLogHandler::handle(const LogMessage&) {}

void CachingLogHandler::handle(const LogMessage& msg) {
    std::lock_guard lock(mutex_);
    messages_.push_back(msg);
}

void CachingLogHandler::reset() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

std::vector<LogMessage> CachingLogHandler::getMessages() {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so later messages or a reset do not change the caller's
    // list.
    return messages_;
}

std::uint64_t CachingLogHandler::messageCount() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

bool CachingLogHandler::empty() {
    // The lock is taken inside messageCount.
    return messageCount() == 0;
}

MultiLogHandler::MultiLogHandler(std::vector<std::shared_ptr<LogHandler>> handlers)
    : handlers_(std::move(handlers)) {}

MultiLogHandler& MultiLogHandler::addHandler(std::shared_ptr<LogHandler> handler) {
    handlers_.push_back(std::move(handler));
    return *this;
}

void MultiLogHandler::handle(const LogMessage& msg) {
    // Handlers run in the order added, and an exception from one keeps the message from those
    // after it.
    for (const auto& handler : handlers_) {
        handler->handle(msg);
    }
}

FilterLogHandler::FilterLogHandler(std::shared_ptr<LogHandler> handler,
                                   FilterFunction filterFunction)
    : filterFunction_(filterFunction)
    , handler_(std::move(handler)) {}

void FilterLogHandler::handle(const LogMessage& msg) {
    if (filterFunction_(msg)) {
        handler_->handle(msg);
    }
}

void LevelMappedLogHandler::addLevelMapping(const level::Level& level,
                                            std::shared_ptr<LogHandler> handler) {
    mappings_.push_back({LevelRange::of(level.value), std::move(handler)});
}

void LevelMappedLogHandler::addRangeLevelMapping(const level::Level& minLevel,
                                                 const level::Level& maxLevel,
                                                 std::shared_ptr<LogHandler> handler) {
    // The bounds may come in either order: 50 and 30 become 30 to 50.
    auto [low, high] = std::minmax(minLevel.value, maxLevel.value);
    mappings_.push_back({LevelRange::of(low, high), std::move(handler)});
}

void LevelMappedLogHandler::addMinLevelMapping(const level::Level& minLevel,
                                               std::shared_ptr<LogHandler> handler) {
    mappings_.push_back({LevelRange::ofMin(minLevel.value), std::move(handler)});
}

void LevelMappedLogHandler::addMaxLevelMapping(const level::Level& maxLevel,
                                               std::shared_ptr<LogHandler> handler) {
    mappings_.push_back({LevelRange::ofMax(maxLevel.value), std::move(handler)});
}

void LevelMappedLogHandler::addAnyLevelMapping(std::shared_ptr<LogHandler> handler) {
    mappings_.push_back({LevelRange::infinite(), std::move(handler)});
}

void LevelMappedLogHandler::handle(const LogMessage& msg) {
    // There is no early exit, so overlapping ranges each deliver the message, and a level outside
    // all of them is dropped silently.
    for (const auto& mapping : mappings_) {
        if (mapping.levelRange.contains(msg.level.value)) {
            mapping.handler->handle(msg);
        }
    }
}

} // namespace logvane::handler
