#pragma once

// Where records go once they pass a logger's level test.
//
// Handlers are shared: one instance serves every logger that holds it, on every thread at
// once. Only SerializingLogHandler catches anything (and only the ordinary exception kind);
// the composing handlers let whatever a handler below them throws leave at once. The lists of
// MultiLogHandler and LevelMappedLogHandler are filled before the handler is shared and not
// changed while anyone logs through it.

#include "logvane/logger.hpp"
#include "logvane/writer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace logvane::handler {

using logger::LogMessage;

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handle(const LogMessage& msg) = 0;
};

// Serializes each record once and gives the text to every writer in order. A serializer
// failure is reported on standard error as "Failed to serialize log message: <message>" and no
// writer is called; a writer failure as "Failed to write log message: <message>", and the
// remaining writers still receive the text. Error-kind failures and std::bad_alloc pass.
class SerializingLogHandler : public LogHandler {
public:
    SerializingLogHandler(std::shared_ptr<writer::LogSerializer> serializer,
                          std::vector<std::shared_ptr<writer::LogWriter>> writers);

    void handle(const LogMessage& msg) override;

private:
    std::shared_ptr<writer::LogSerializer> serializer_;
    std::vector<std::shared_ptr<writer::LogWriter>> writers_;
};

class DiscardingLogHandler : public LogHandler {
public:
    void handle(const LogMessage& msg) override;
};

// Keeps every record, oldest first, until reset; nothing bounds the list.
class CachingLogHandler : public LogHandler {
public:
    void handle(const LogMessage& msg) override;
    virtual void reset();
    // A copy; records logged afterwards do not appear in it.
    virtual std::vector<LogMessage> getMessages();
    virtual std::uint64_t messageCount();
    virtual bool empty();

private:
    // Re-entrant, so that a derived class may call these operations from inside one another.
    std::recursive_mutex mutex_;
    std::vector<LogMessage> messages_;
};

// Passes each record to every handler of its list, first to last.
class MultiLogHandler : public LogHandler {
public:
    explicit MultiLogHandler(std::vector<std::shared_ptr<LogHandler>> handlers = {});

    virtual MultiLogHandler& addHandler(std::shared_ptr<LogHandler> handler);
    void handle(const LogMessage& msg) override;

private:
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// Passes a record on when the predicate accepts it.
class FilterLogHandler : public LogHandler {
public:
    using FilterFunction = bool (*)(const LogMessage& msg);

    FilterLogHandler(std::shared_ptr<LogHandler> handler, FilterFunction filterFunction);

    void handle(const LogMessage& msg) override;

private:
    FilterFunction filterFunction_;
    std::shared_ptr<LogHandler> handler_;
};

// Passes a record to every handler whose level range contains the record's level value, in the
// order the mappings were added; a record that no range contains is dropped.
class LevelMappedLogHandler : public LogHandler {
public:
    // Inclusive bounds on a level value; a bound whose flag is false is absent and holds -1.
    struct LevelRange {
        std::int32_t minValue = -1;
        bool hasMinValue = false;
        std::int32_t maxValue = -1;
        bool hasMaxValue = false;

        static LevelRange infinite() { return {}; }
        static LevelRange of(std::int32_t minValue, std::int32_t maxValue) {
            return {minValue, true, maxValue, true};
        }
        static LevelRange of(std::int32_t value) { return {value, true, value, true}; }
        static LevelRange ofMin(std::int32_t minValue) { return {minValue, true, -1, false}; }
        static LevelRange ofMax(std::int32_t maxValue) { return {-1, false, maxValue, true}; }

        bool contains(std::int32_t value) const {
            return !(hasMinValue && value < minValue) && !(hasMaxValue && value > maxValue);
        }

        friend bool operator==(const LevelRange&, const LevelRange&) = default;
    };

    struct Mapping {
        LevelRange levelRange;
        std::shared_ptr<LogHandler> handler;
    };

    virtual void addLevelMapping(const level::Level& level, std::shared_ptr<LogHandler> handler);
    // The range runs from the lower of the two values to the higher, in whichever order given.
    virtual void addRangeLevelMapping(const level::Level& minLevel, const level::Level& maxLevel,
                                      std::shared_ptr<LogHandler> handler);
    virtual void addMinLevelMapping(const level::Level& minLevel,
                                    std::shared_ptr<LogHandler> handler);
    virtual void addMaxLevelMapping(const level::Level& maxLevel,
                                    std::shared_ptr<LogHandler> handler);
    virtual void addAnyLevelMapping(std::shared_ptr<LogHandler> handler);
    void handle(const LogMessage& msg) override;

private:
    std::vector<Mapping> mappings_;
};

} // namespace logvane::handler
