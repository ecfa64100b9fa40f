// The grammar of a JSON number, for the readers of party files: numbers are written back as
// they stand in the file, so their text is checked instead of being parsed into a value
// (simdjson does not check the digits of a number whose raw text is kept).
#pragma once

#include <cstddef>
#include <string_view>

namespace app::json_number {

// True when `token` is exactly one JSON number: an optional minus, an integer part without
// leading zeros, an optional fraction and an optional exponent.
inline bool isJsonNumber(std::string_view token) {
    std::size_t i = 0;
    auto isDigitAt = [&](std::size_t at) {
        return at < token.size() && token[at] >= '0' && token[at] <= '9';
    };
    auto skipDigits = [&] {
        while (isDigitAt(i)) {
            ++i;
        }
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (!isDigitAt(i)) {
        return false;
    }
    if (token[i] == '0') {
        ++i;
    } else {
        skipDigits();
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!isDigitAt(i)) {
            return false;
        }
        skipDigits();
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (!isDigitAt(i)) {
            return false;
        }
        skipDigits();
    }
    return i == token.size();
}

} // namespace app::json_number
