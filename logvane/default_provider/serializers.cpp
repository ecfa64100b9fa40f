#include "logvane/default_provider/serializers.hpp"

#include "platform/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <typeinfo>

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
// The 19 characters of the date and time plus a dot and three digits; the difference of 4 sizes
// the milliseconds array in appendTimestampText.
constexpr std::size_t TIMESTAMP_LENGTH = 23;
// The timestamp up to its seconds, "YYYY-MM-DDTHH:MM:SS".
constexpr std::size_t DATE_TIME_LENGTH = 19;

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
// Also used for a standard value under another name, such as 30 called "NOTICE".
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
    // For "é", bytes 0xC3 and 0xA9, the mask yields 0xC0 and 0x80, so only the first byte counts
    // and the result is 1.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

std::size_t fillFor(std::string_view text, std::uint64_t width) {
    std::size_t count = characterCount(text);
    // The comparison comes first because the subtraction is unsigned and would wrap for a text
    // wider than its column. "WARN" in a width of 5 gives 1.
    return count >= width ? 0 : static_cast<std::size_t>(width - count);
}

// Client text reaches log messages and attributes (a party name, a header line); written raw,
// a line feed in it would start a forged entry and an escape sequence would reach the terminal.
void appendEscaped(std::string& out, std::string_view text) {
    platform::format::appendControlEscaped(out, text);
}

// Whether a text is the system's own (names, levels) or may hold client text.
enum class Source : std::uint8_t { OWN, CLIENT };

void appendColored(std::string& out, bool colored, std::string_view color, std::string_view text,
                   Source source = Source::OWN) {
    if (colored) {
        out += color;
    }
    if (source == Source::CLIENT) {
        appendEscaped(out, text);
    } else {
        out += text;
    }
    if (colored) {
        out += RESET;
    }
}

// The shortened name (see compactLoggerName), appended.
void appendCompactedName(std::string& out, std::string_view name, std::uint64_t limit) {
    // The limit is compared with bytes while fillFor counts characters. A text has no more
    // characters than bytes, so a name that passes here cannot overflow its column.
    if (name.size() <= limit) {
        out += name;
        return;
    }
    std::size_t firstDot = name.find('.');
    std::size_t lastDot = name.rfind('.');
    // The positions are equal for a single dot and also for none, when both are npos. Past this
    // test lastDot is greater than firstDot, so the length of the middle cannot wrap below zero.
    if (firstDot != lastDot) {
        std::string_view firstPart = name.substr(0, firstDot);
        std::string_view lastPart = name.substr(lastDot + 1);
        std::string_view middle = name.substr(firstDot + 1, lastDot - firstDot - 1);
        // One more segment than there are dots; the empty middle of "a..b" still counts as one
        // segment.
        const std::size_t middleCount =
            static_cast<std::size_t>(std::count(middle.begin(), middle.end(), '.')) + 1;
        // An empty segment (two dots in a row) keeps only its dot.
        auto appendAbbreviatedMiddle = [&] {
            std::string_view rest = middle;
            while (true) {
                std::size_t dot = rest.find('.');
                // The minimum is 0 for an empty segment and 1 otherwise, including the last
                // segment, where dot is npos.
                out += rest.substr(0, std::min<std::size_t>(1, dot));
                out += '.';
                if (dot == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(dot + 1);
            }
        };
        // Each middle segment is counted as a letter and a dot, which is an upper bound since an
        // empty one writes only the dot. "platform.net.http.Client" has 24 bytes; with a limit of
        // 20 the sum is 8 + 1 + 4 + 6 = 19, giving "platform.n.h.Client".
        std::uint64_t lengthWithAbbreviatedMiddleParts =
            firstPart.size() + 1 + 2 * middleCount + lastPart.size();
        if (lengthWithAbbreviatedMiddleParts <= limit) {
            out += firstPart;
            out += '.';
            appendAbbreviatedMiddle();
            out += lastPart;
            return;
        }
        // The final 2 is the first segment's letter and its dot. With a limit of 12 the name above
        // gives 4 + 6 + 2 = 12 and becomes "p.n.h.Client".
        std::uint64_t lengthWithAllButLastAbbreviated = 2 * middleCount + lastPart.size() + 2;
        if (lengthWithAllButLastAbbreviated <= limit) {
            out += firstPart.substr(0, 1);
            out += '.';
            appendAbbreviatedMiddle();
            out += lastPart;
            return;
        }
    }
    constexpr std::string_view ellipsis = "...";
    // This test also keeps limit - ellipsis.size() below from wrapping around.
    if (limit < ellipsis.size()) {
        // Too narrow even for the ellipsis: show as much of it as fits.
        out += ellipsis.substr(0, limit);
        return;
    }
    out += ellipsis;
    // With a limit of 10 the same name keeps its last 7 bytes, ".Client", behind the ellipsis. The
    // name is known to be longer than the limit here, so the start position stays within it.
    out += name.substr(name.size() - (limit - ellipsis.size()));
}

// The name column for an already shortened name: right-aligned, the blanks before the colour.
void appendNameColumn(std::string& out, std::string_view compacted, bool colored,
                      std::uint64_t width) {
    out.append(fillFor(compacted, width), ' ');
    appendColored(out, colored, LOGGER_NAME_COLOR, compacted);
}

void appendLevelColumn(std::string& out, const level::Level& level, bool colored) {
    appendColored(out, colored, levelColor(level), level.name);
    // The blanks follow the text, so levels are left-aligned, and they stay outside the colour
    // codes. A level name longer than the column gets no blanks and pushes the rest of the line to
    // the right.
    out.append(fillFor(level.name, ConsoleTextLogSerializer::LOG_LEVEL_TEXT_WIDTH), ' ');
}

struct LocalTime {
    std::int64_t second = 0;
    bool valid = false;
    // "YYYY-MM-DDTHH:MM:SS" of `second`.
    std::array<char, DATE_TIME_LENGTH> dateTime{};
};

// Breaking a second down into local time takes the time-zone lock of the C library, and
// entries of one thread mostly share their second, so each thread keeps the text of the last
// one.
const LocalTime& localTimeOf(std::int64_t second) {
    // The returned reference points at this per-thread object, so its text holds only until the
    // same thread asks for a different second.
    thread_local LocalTime cached;
    // The valid flag is needed because second starts at 0, which is also a real time; without it a
    // first request for 0 would return an unwritten text.
    if (cached.valid && cached.second == second) {
        return cached;
    }
    auto time = static_cast<std::time_t>(second);
    std::tm fields{};
    if (localtime_r(&time, &fields) == nullptr) {
        // Only a year beyond the range of int fails; show the nearest end of the four-digit
        // field instead.
        fields = std::tm{};
        if (second > 0) {
            fields.tm_year = 9999 - 1900;
            fields.tm_mon = 11;
            fields.tm_mday = 31;
            fields.tm_hour = 23;
            fields.tm_min = 59;
            fields.tm_sec = 59;
        } else {
            // The remaining fields are zero, so this prints as 0000-01-01T00:00:00. The day has to
            // be set because tm_mday counts from 1, unlike tm_mon.
            fields.tm_year = -1900;
            fields.tm_mday = 1;
        }
    }
    std::array<char, DATE_TIME_LENGTH>& buffer = cached.dateTime;
    // tm counts years from 1900 and months from 0, hence the offsets. The clamp keeps the year
    // within four digits and not negative, as writeZeroPaddedInt requires.
    writeZeroPaddedInt(buffer, 0, 4, std::clamp(fields.tm_year + 1900, 0, 9999));
    buffer[4] = '-';
    writeZeroPaddedInt(buffer, 5, 2, fields.tm_mon + 1);
    buffer[7] = '-';
    writeZeroPaddedInt(buffer, 8, 2, fields.tm_mday);
    buffer[10] = 'T';
    writeZeroPaddedInt(buffer, 11, 2, fields.tm_hour);
    buffer[13] = ':';
    writeZeroPaddedInt(buffer, 14, 2, fields.tm_min);
    buffer[16] = ':';
    writeZeroPaddedInt(buffer, 17, 2, fields.tm_sec);
    cached.second = second;
    cached.valid = true;
    return cached;
}

void appendTimestampText(std::string& out, const logger::Timestamp& timestamp) {
    // Plain integer arithmetic: chrono's floor overflows near the ends of the tick range.
    constexpr std::int64_t ticksPerSecond = logger::TimestampTicks::period::den;
    constexpr std::int64_t ticksPerMillisecond = ticksPerSecond / 1000;
    const std::int64_t ticks = timestamp.time_since_epoch().count();
    std::int64_t second = ticks / ticksPerSecond;
    std::int64_t fraction = ticks % ticksPerSecond;
    // Division truncates towards zero, so times before the epoch need a step down to get a
    // fraction that is not negative. A quarter second before the epoch first gives second 0 and a
    // negative fraction; after the correction it is second -1 with 750 milliseconds.
    if (fraction < 0) {
        second -= 1;
        fraction += ticksPerSecond;
    }
    const LocalTime& local = localTimeOf(second);
    std::array<char, TIMESTAMP_LENGTH - DATE_TIME_LENGTH> milliseconds{'.'};
    // The fraction is less than one second, so the quotient is at most 999 and fits the three
    // digits after the dot set above.
    writeZeroPaddedInt(milliseconds, 1, 3,
                       static_cast<std::int32_t>(fraction / ticksPerMillisecond));
    out.append(local.dateTime.data(), local.dateTime.size());
    out.append(milliseconds.data(), milliseconds.size());
}

void appendTimestampColumn(std::string& out, const logger::Timestamp& timestamp, bool colored) {
    // The codes are written by hand because appendColored would need the timestamp as a finished
    // text first.
    if (colored) {
        out += TIMESTAMP_COLOR;
    }
    appendTimestampText(out, timestamp);
    if (colored) {
        out += RESET;
    }
}

void appendExceptionBlock(std::string& out, const logger::ExceptionInfo& info, bool colored,
                          std::size_t offset) {
    out.append(offset, ' ');
    appendColored(out, colored, EXCEPTION_NAME_COLOR, info.exceptionClassName);
    out += " thrown in ";
    if (colored) {
        out += EXCEPTION_LOCATION_COLOR;
    }
    out += info.sourceFileName;
    out += ':';
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, info.sourceLineNumber).ptr);
    if (colored) {
        out += RESET;
    }
    out += ": ";
    appendEscaped(out, info.message);
    if (!info.stackTrace) {
        return;
    }
    out += '\n';
    if (colored) {
        out += STACK_TRACE_COLOR;
    }
    std::string_view frames = *info.stackTrace;
    // Each piece between line feeds is a frame line, so a trailing line feed ends with an
    // empty frame line of its own, and an empty text gives none.
    if (!frames.empty()) {
        while (true) {
            std::size_t lineFeed = frames.find('\n');
            out.append(offset + 2, ' ');
            out += frames.substr(0, lineFeed);
            if (lineFeed == std::string_view::npos) {
                break;
            }
            out += '\n';
            frames.remove_prefix(lineFeed + 1);
        }
    }
    if (colored) {
        out += RESET;
    }
}

void appendAttributesBlock(std::string& out, const logger::Attributes& attributes, bool colored,
                           std::size_t offset) {
    out.append(offset, ' ');
    out += colored ? COLORED_ATTRIBUTES_HEADER : ATTRIBUTES_HEADER;
    for (const auto& [key, value] : attributes) {
        out += '\n';
        out.append(offset + 2, ' ');
        appendColored(out, colored, ATTRIBUTE_KEY_COLOR, key, Source::CLIENT);
        out += " = ";
        appendColored(out, colored, ATTRIBUTE_VALUE_COLOR, value, Source::CLIENT);
    }
}

} // namespace

ConsoleTextLogSerializer::ConsoleTextLogSerializer(bool ansiColors,
                                                   std::uint64_t loggerNameLengthLimit)
    : ansiColors_(ansiColors)
    , loggerNameLengthLimit_(loggerNameLengthLimit) {}

std::string ConsoleTextLogSerializer::serialize(const logger::LogMessage& msg) {
    std::string text = writer::takeTextBuffer();
    // Only a derived serializer can replace a step; this class's own steps are taken directly,
    // into the one buffer, without a text of their own each.
    if (typeid(*this) == typeid(ConsoleTextLogSerializer)) {
        std::size_t nameColumn = text.size();
        if (ansiColors_) {
            text += LOGGER_NAME_COLOR;
        }
        std::size_t nameStart = text.size();
        appendCompactedName(text, msg.loggerName, loggerNameLengthLimit_);
        std::size_t fill =
            fillFor(std::string_view(text).substr(nameStart), loggerNameLengthLimit_);
        if (ansiColors_) {
            text += RESET;
        }
        text.insert(nameColumn, fill, ' ');
        text += ' ';
        appendLevelColumn(text, msg.level, ansiColors_);
        text += ' ';
        appendTimestampColumn(text, msg.timestamp, ansiColors_);
        text += ' ';
        appendEscaped(text, msg.message);
        if (msg.exception) {
            text += '\n';
            appendExceptionBlock(text, *msg.exception, ansiColors_, messageTextOffset());
        }
        if (!msg.attributes.empty()) {
            text += '\n';
            appendAttributesBlock(text, msg.attributes, ansiColors_, messageTextOffset());
        }
        return text;
    }
    text += formatLoggerName(msg.loggerName);
    text += ' ';
    text += formatLogLevel(msg.level);
    text += ' ';
    text += formatTimestamp(msg.timestamp);
    text += ' ';
    appendEscaped(text, msg.message);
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
    std::string column;
    // Goes through the virtual compactLoggerName, so a derived class can change the shortening
    // alone and keep the alignment and colour.
    appendNameColumn(column, compactLoggerName(name), ansiColors_, loggerNameLengthLimit_);
    return column;
}

std::string ConsoleTextLogSerializer::compactLoggerName(std::string_view name) {
    std::string compacted;
    appendCompactedName(compacted, name, loggerNameLengthLimit_);
    return compacted;
}

std::string ConsoleTextLogSerializer::formatLogLevel(const level::Level& level) {
    std::string column;
    appendLevelColumn(column, level, ansiColors_);
    return column;
}

std::string ConsoleTextLogSerializer::formatTimestamp(const logger::Timestamp& timestamp) {
    std::string column;
    appendTimestampColumn(column, timestamp, ansiColors_);
    return column;
}

std::string ConsoleTextLogSerializer::formatExceptionInfo(const logger::ExceptionInfo& info) {
    std::string block;
    appendExceptionBlock(block, info, ansiColors_, messageTextOffset());
    return block;
}

std::string ConsoleTextLogSerializer::formatAttributes(const logger::Attributes& attributes) {
    std::string block;
    appendAttributesBlock(block, attributes, ansiColors_, messageTextOffset());
    return block;
}

std::string formatTimestampISO8601(const logger::Timestamp& timestamp) {
    std::string text;
    text.reserve(TIMESTAMP_LENGTH);
    appendTimestampText(text, timestamp);
    return text;
}

void writeZeroPaddedInt(std::span<char> buffer, std::uint64_t startIndex, std::uint64_t pad,
                        std::int32_t value) {
    // Digits are written from the last to the first: value 7 with a pad of 3 writes 7, 0, 0 and
    // reads "007". The position runs one ahead of the index, so the unsigned counter does not wrap
    // when startIndex is 0. A pad of 0 writes nothing.
    for (std::uint64_t position = startIndex + pad; position > startIndex; --position) {
        buffer[position - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace logvane::default_provider::serializers
