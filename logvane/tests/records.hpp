#pragma once

// Records with chosen contents and fixed local times, for byte-exact serializer tests.

#include "logvane/logger.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace logvane_test {

// The given local wall-clock time, plus `ticks` 100-nanosecond units.
inline logvane::logger::Timestamp localTime(int year, int month, int day, int hour, int minute,
                                            int second, std::int64_t ticks = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // Straight to 100-nanosecond ticks: the system clock's nanoseconds end in 2262.
    auto sinceEpoch = std::chrono::duration_cast<logvane::logger::TimestampTicks>(
        std::chrono::seconds(std::mktime(&fields)));
    return logvane::logger::Timestamp(sinceEpoch + logvane::logger::TimestampTicks(ticks));
}

// 5 March 2024, 14:07:09.042 local time.
inline logvane::logger::Timestamp exampleTime() {
    return localTime(2024, 3, 5, 14, 7, 9, 420'000);
}

inline logvane::logger::LogMessage record(const logvane::level::Level& level, std::string message,
                                          std::string loggerName = "app") {
    logvane::logger::LogMessage msg;
    msg.level = level;
    msg.message = std::move(message);
    msg.loggerName = std::move(loggerName);
    msg.timestamp = exampleTime();
    msg.sourceContext = {msg.loggerName, "void f()", "source/app.cpp", 1};
    return msg;
}

// Whether `text` has the shape YYYY-MM-DDTHH:MM:SS.mmm.
inline bool isTimestampText(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t index = 0; index < shape.size(); ++index) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[index])) != 0;
        if (shape[index] == 'd' ? !digit : text[index] != shape[index]) {
            return false;
        }
    }
    return true;
}

// `text` without its ANSI SGR sequences (ESC, "[", digits and semicolons, "m").
inline std::string withoutEscapes(std::string_view text) {
    std::string plain;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\033') {
            index = text.find('m', index);
            if (index == std::string_view::npos) {
                break;
            }
            continue;
        }
        plain += text[index];
    }
    return plain;
}

} // namespace logvane_test
