#pragma once

// The console entry.
//
//     <logger name, right-aligned> <level> <timestamp> <message>
//     <exception block at the message column, stack frames two columns further in>
//     <attributes block, likewise>
//
// The name column is `loggerNameLengthLimit` wide; longer names are shortened (see
// compactLoggerName). The control characters of the message, of the exception's message and
// of the attributes' keys and values (0x00 to 0x1F and 0x7F) are written as \xNN with
// upper-case digits (a line feed as \x0A, an escape as \x1B), since client text reaches them;
// every other byte stays as it is. With colours on, each element is wrapped in an ANSI SGR
// sequence that does not count towards any column width; with colours off the entry holds no
// escape byte. Every step is a virtual operation, and serialize reaches each step through it, so
// a derived serializer can replace any single one.
// The object is immutable and serves all threads. serialize starts its text from
// writer::takeTextBuffer.

#include "logvane/writer.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace logvane::default_provider::serializers {

class ConsoleTextLogSerializer : public writer::LogSerializer {
public:
    static constexpr std::int32_t LOG_LEVEL_TEXT_WIDTH = 5;

    ConsoleTextLogSerializer(bool ansiColors, std::uint64_t loggerNameLengthLimit);

    std::string serialize(const logger::LogMessage& msg) override;
    virtual std::string formatLoggerName(std::string_view name);
    // The name in at most loggerNameLengthLimit bytes: unchanged when it fits; else, for three
    // or more dot-separated segments, "first.m.i.d.last", else "f.m.i.d.last"; else "..." and
    // the name's last bytes.
    virtual std::string compactLoggerName(std::string_view name);
    virtual std::string formatLogLevel(const level::Level& level);
    virtual std::string formatTimestamp(const logger::Timestamp& timestamp);
    virtual std::string formatExceptionInfo(const logger::ExceptionInfo& info);
    virtual std::string formatAttributes(const logger::Attributes& attributes);

    // The column at which the message text starts, and the indentation of the blocks below it.
    std::uint64_t messageTextOffset() const { return loggerNameLengthLimit_ + 31; }

    bool ansiColors() const { return ansiColors_; }
    std::uint64_t loggerNameLengthLimit() const { return loggerNameLengthLimit_; }

private:
    bool ansiColors_;
    std::uint64_t loggerNameLengthLimit_;
};

// The timestamp in local time as "YYYY-MM-DDTHH:MM:SS.mmm" (exactly 23 characters, the
// milliseconds truncated). Years outside 0 to 9999 are clamped to that range.
std::string formatTimestampISO8601(const logger::Timestamp& timestamp);

// Writes `value` as exactly `pad` decimal digits, zero-filled on the left, into
// buffer[startIndex, startIndex + pad). Callers keep 0 <= value < 10^pad.
void writeZeroPaddedInt(std::span<char> buffer, std::uint64_t startIndex, std::uint64_t pad,
                        std::int32_t value);

} // namespace logvane::default_provider::serializers
