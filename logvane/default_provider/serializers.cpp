#include "logvane/default_provider/serializers.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace logvane::default_provider::serializers {

namespace {

constexpr std::string_view RESET = "\033[0m";
constexpr std::string_view LOGGER_NAME_COLOR = "\033[33m";
constexpr std::string_view TIMESTAMP_COLOR = "\033[90m";
constexpr std::string_view EXCEPTION_NAME_COLOR = "\033[31;1m";
constexpr std::string_view EXCEPTION_LOCATION_COLOR = "\033[97;4m";
constexpr std::string_view STACK_TRACE_COLOR = "\033[31m";
constexpr std::string_view ATTRIBUTE_KEY_COLOR = "\033[96m";
constexpr std::string_view ATTRIBUTE_VALUE_COLOR = "\033[35m";
constexpr std::string_view ATTRIBUTES_HEADER = "Attributes:";
constexpr std::string_view COLORED_ATTRIBUTES_HEADER = "\033[4;37mAttributes:\033[0m";
constexpr std::size_t TIMESTAMP_LENGTH = 23;

struct LevelColor {
    std::int32_t value;
    std::string_view name;
    std::string_view color;
};

// A level takes its colour only when both value and name are those of a standard level.
constexpr std::array<LevelColor, 5> LEVEL_COLORS{{
    {50, "ERROR", "\033[31;1;4m"},
    {40, "WARN", "\033[33;1m"},
    {30, "INFO", "\033[34;1m"},
    {20, "DEBUG", "\033[36;1m"},
    {10, "TRACE", "\033[37;1m"},
}};
constexpr std::string_view OTHER_LEVEL_COLOR = "\033[34;1m";

std::string_view levelColor(const level::Level& level) {
    for (const LevelColor& entry : LEVEL_COLORS) {
        if (entry.value == level.value && entry.name == level.name) {
            return entry.color;
        }
    }
    return OTHER_LEVEL_COLOR;
}

// Columns are counted in characters; UTF-8 continuation bytes do not start one.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

std::size_t fillFor(std::string_view text, std::uint64_t width) {
    std::size_t count = characterCount(text);
    return count >= width ? 0 : static_cast<std::size_t>(width - count);
}

void appendColored(std::string& out, bool colored, std::string_view color, std::string_view text) {
    if (colored) {
        out += color;
        out += text;
        out += RESET;
    } else {
        out += text;
    }
}

struct LocalTime {
    std::int64_t second = 0;
    std::tm fields{};
    bool valid = false;
};

// Breaking a second down into local time takes the time-zone lock of the C library; entries of
// one thread mostly share their second, so each thread keeps the last one.
const LocalTime& localTimeOf(std::int64_t second) {
    thread_local LocalTime cached;
    if (!cached.valid || cached.second != second) {
        auto time = static_cast<std::time_t>(second);
        cached.second = second;
        cached.valid = true;
        if (localtime_r(&time, &cached.fields) == nullptr) {
            // Only a year beyond the range of int fails; show the nearest end of the four-digit
            // field instead.
            cached.fields = std::tm{};
            if (second > 0) {
                cached.fields.tm_year = 9999 - 1900;
                cached.fields.tm_mon = 11;
                cached.fields.tm_mday = 31;
                cached.fields.tm_hour = 23;
                cached.fields.tm_min = 59;
                cached.fields.tm_sec = 59;
            } else {
                cached.fields.tm_year = -1900;
                cached.fields.tm_mday = 1;
            }
        }
    }
    return cached;
}

} // namespace

ConsoleTextLogSerializer::ConsoleTextLogSerializer(bool ansiColors,
                                                   std::uint64_t loggerNameLengthLimit)
    : ansiColors_(ansiColors)
    , loggerNameLengthLimit_(loggerNameLengthLimit) {}

std::string ConsoleTextLogSerializer::serialize(const logger::LogMessage& msg) {
    std::string text;
    text.reserve(messageTextOffset() + msg.message.size() + 64);
    text += formatLoggerName(msg.loggerName);
    text += ' ';
    text += formatLogLevel(msg.level);
    text += ' ';
    text += formatTimestamp(msg.timestamp);
    text += ' ';
    text += msg.message;
    if (msg.exception) {
        text += '\n';
        text += formatExceptionInfo(*msg.exception);
    }
    if (!msg.attributes.empty()) {
        text += '\n';
        text += formatAttributes(msg.attributes);
    }
    return text;
}

std::string ConsoleTextLogSerializer::formatLoggerName(std::string_view name) {
    std::string compacted = compactLoggerName(name);
    std::string column(fillFor(compacted, loggerNameLengthLimit_), ' ');
    appendColored(column, ansiColors_, LOGGER_NAME_COLOR, compacted);
    return column;
}

std::string ConsoleTextLogSerializer::compactLoggerName(std::string_view name) {
    const std::uint64_t limit = loggerNameLengthLimit_;
    if (name.size() <= limit) {
        return std::string(name);
    }
    std::size_t firstDot = name.find('.');
    std::size_t lastDot = name.rfind('.');
    if (firstDot != lastDot) {
        std::string_view firstPart = name.substr(0, firstDot);
        std::string_view lastPart = name.substr(lastDot + 1);
        std::string abbreviatedMiddle;
        std::size_t middleCount = 0;
        std::string_view middle = name.substr(firstDot + 1, lastDot - firstDot - 1);
        while (true) {
            std::size_t dot = middle.find('.');
            std::string_view segment = middle.substr(0, dot);
            // An empty segment (two dots in a row) keeps only its dot.
            abbreviatedMiddle += segment.substr(0, 1);
            abbreviatedMiddle += '.';
            ++middleCount;
            if (dot == std::string_view::npos) {
                break;
            }
            middle.remove_prefix(dot + 1);
        }
        std::uint64_t lengthWithAbbreviatedMiddleParts =
            firstPart.size() + 1 + 2 * middleCount + lastPart.size();
        if (lengthWithAbbreviatedMiddleParts <= limit) {
            std::string compacted(firstPart);
            compacted += '.';
            compacted += abbreviatedMiddle;
            compacted += lastPart;
            return compacted;
        }
        std::uint64_t lengthWithAllButLastAbbreviated = 2 * middleCount + lastPart.size() + 2;
        if (lengthWithAllButLastAbbreviated <= limit) {
            std::string compacted(firstPart.substr(0, 1));
            compacted += '.';
            compacted += abbreviatedMiddle;
            compacted += lastPart;
            return compacted;
        }
    }
    constexpr std::string_view ellipsis = "...";
    if (limit < ellipsis.size()) {
        // Too narrow even for the ellipsis: show as much of it as fits.
        return std::string(ellipsis.substr(0, limit));
    }
    std::string compacted(ellipsis);
    compacted += name.substr(name.size() - (limit - ellipsis.size()));
    return compacted;
}

std::string ConsoleTextLogSerializer::formatLogLevel(const level::Level& level) {
    std::string column;
    appendColored(column, ansiColors_, levelColor(level), level.name);
    column.append(fillFor(level.name, LOG_LEVEL_TEXT_WIDTH), ' ');
    return column;
}

std::string ConsoleTextLogSerializer::formatTimestamp(const logger::Timestamp& timestamp) {
    std::string column;
    appendColored(column, ansiColors_, TIMESTAMP_COLOR, formatTimestampISO8601(timestamp));
    return column;
}

std::string ConsoleTextLogSerializer::formatExceptionInfo(const logger::ExceptionInfo& info) {
    const std::size_t offset = messageTextOffset();
    std::string block(offset, ' ');
    appendColored(block, ansiColors_, EXCEPTION_NAME_COLOR, info.exceptionClassName);
    block += " thrown in ";
    std::string location = info.sourceFileName;
    location += ':';
    location += std::to_string(info.sourceLineNumber);
    appendColored(block, ansiColors_, EXCEPTION_LOCATION_COLOR, location);
    block += ": ";
    block += info.message;
    if (!info.stackTrace) {
        return block;
    }
    block += '\n';
    std::string traceText;
    std::string_view frames = *info.stackTrace;
    while (!frames.empty()) {
        std::size_t lineFeed = frames.find('\n');
        if (!traceText.empty()) {
            traceText += '\n';
        }
        traceText.append(offset + 2, ' ');
        traceText += frames.substr(0, lineFeed);
        if (lineFeed == std::string_view::npos) {
            break;
        }
        frames.remove_prefix(lineFeed + 1);
        if (frames.empty()) {
            // A trailing line feed ends with an empty frame line of its own.
            traceText += '\n';
            traceText.append(offset + 2, ' ');
        }
    }
    appendColored(block, ansiColors_, STACK_TRACE_COLOR, traceText);
    return block;
}

std::string ConsoleTextLogSerializer::formatAttributes(const logger::Attributes& attributes) {
    const std::size_t offset = messageTextOffset();
    std::string block(offset, ' ');
    block += ansiColors_ ? COLORED_ATTRIBUTES_HEADER : ATTRIBUTES_HEADER;
    for (const auto& [key, value] : attributes) {
        block += '\n';
        block.append(offset + 2, ' ');
        appendColored(block, ansiColors_, ATTRIBUTE_KEY_COLOR, key);
        block += " = ";
        appendColored(block, ansiColors_, ATTRIBUTE_VALUE_COLOR, value);
    }
    return block;
}

std::string formatTimestampISO8601(const logger::Timestamp& timestamp) {
    // Plain integer arithmetic: chrono's floor overflows near the ends of the tick range.
    constexpr std::int64_t ticksPerSecond = logger::TimestampTicks::period::den;
    constexpr std::int64_t ticksPerMillisecond = ticksPerSecond / 1000;
    const std::int64_t ticks = timestamp.time_since_epoch().count();
    std::int64_t second = ticks / ticksPerSecond;
    std::int64_t fraction = ticks % ticksPerSecond;
    if (fraction < 0) {
        second -= 1;
        fraction += ticksPerSecond;
    }
    const auto milliseconds = fraction / ticksPerMillisecond;
    const std::tm& local = localTimeOf(second).fields;
    const std::int32_t year = std::clamp(local.tm_year + 1900, 0, 9999);

    std::array<char, TIMESTAMP_LENGTH> buffer{};
    writeZeroPaddedInt(buffer, 0, 4, year);
    buffer[4] = '-';
    writeZeroPaddedInt(buffer, 5, 2, local.tm_mon + 1);
    buffer[7] = '-';
    writeZeroPaddedInt(buffer, 8, 2, local.tm_mday);
    buffer[10] = 'T';
    writeZeroPaddedInt(buffer, 11, 2, local.tm_hour);
    buffer[13] = ':';
    writeZeroPaddedInt(buffer, 14, 2, local.tm_min);
    buffer[16] = ':';
    writeZeroPaddedInt(buffer, 17, 2, local.tm_sec);
    buffer[19] = '.';
    writeZeroPaddedInt(buffer, 20, 3, static_cast<std::int32_t>(milliseconds));
    return std::string(buffer.data(), buffer.size());
}

void writeZeroPaddedInt(std::span<char> buffer, std::uint64_t startIndex, std::uint64_t pad,
                        std::int32_t value) {
    for (std::uint64_t position = startIndex + pad; position > startIndex; --position) {
        buffer[position - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace logvane::default_provider::serializers
