#pragma once

// std::source_location for every supported toolchain.
//
// libstdc++ 12 declares std::source_location only when the compiler has
// __builtin_source_location, which clang 14 lacks. Call sites throughout the code base take a
// defaulted std::source_location, so for that pairing the same interface is supplied here over
// the older per-field builtins, which both compilers evaluate at the outermost call site. The
// function name is then the bare name rather than the full signature.

#include <source_location>

#ifndef __cpp_lib_source_location

#include <cstdint>

namespace std {

struct source_location {
    // constexpr rather than consteval: clang 14 rejects consteval functions in default
    // arguments.
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location location;
        location.file_ = file;
        location.function_ = function;
        location.line_ = line;
        location.column_ = column;
        return location;
    }

    constexpr source_location() noexcept = default;

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};

} // namespace std

#endif
