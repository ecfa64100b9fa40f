#pragma once

// Severity levels. Only `value` decides whether a record passes a logger; `name` is what the
// console prints. Any value and name may be combined; the system itself uses the five below.

#include <cstdint>
#include <string>

namespace logvane::level {

struct Level {
    std::int32_t value = 0;
    std::string name;

    static const Level TRACE;
    static const Level DEBUG;
    static const Level INFO;
    static const Level WARN;
    static const Level ERROR;

    friend bool operator==(const Level&, const Level&) = default;
};

inline const Level Level::TRACE{10, "TRACE"};
inline const Level Level::DEBUG{20, "DEBUG"};
inline const Level Level::INFO{30, "INFO"};
inline const Level Level::WARN{40, "WARN"};
inline const Level Level::ERROR{50, "ERROR"};

} // namespace logvane::level
