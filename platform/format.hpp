#pragma once

// printf-like formatting with two placeholders, checked when the code is built.
//
//     std::string line = platform::format::format("Wrote header %s: %s", name, values);
//
// "%d" takes an integer (not bool, not a character type) and prints it in decimal. "%s" takes
// a text (std::string, std::string_view, a C string), a bool ("true"/"false"), a list of texts
// (["a", "b\"c"]: each element quoted, with backslash escapes), an enumeration E for which an
// ADL function `std::string_view enumMemberName(E)` exists (an empty result, meaning no member
// has that value, prints "cast(E)<decimal value>"), or any type with a
// `std::string toString() const` member. Any other "%" in a format string, a placeholder
// without its argument, an argument without its placeholder, or an argument that does not
// fit its placeholder fails the build.

#include "platform/source_location.hpp"

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace platform::format {

namespace detail {

enum class Placeholder { text, decimal, none };

template <class T>
concept CharacterType =
    std::same_as<T, char> || std::same_as<T, signed char> || std::same_as<T, wchar_t> ||
    std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
concept DecimalArgument = std::integral<T> && !std::same_as<T, bool> && !CharacterType<T>;

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept TextList = std::same_as<T, std::vector<std::string>>;

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T value) {
    { enumMemberName(value) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasToString = requires(const T& value) {
    { value.toString() } -> std::convertible_to<std::string>;
};

template <class T>
concept TextArgument =
    TextLike<T> || std::same_as<T, bool> || TextList<T> || NamedEnum<T> || HasToString<T>;

template <class T>
constexpr Placeholder placeholderFor() {
    using Plain = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<Plain> && TextLike<Plain>) {
        return Placeholder::text;
    } else if constexpr (DecimalArgument<Plain>) {
        return Placeholder::decimal;
    } else if constexpr (TextArgument<Plain>) {
        return Placeholder::text;
    } else {
        return Placeholder::none;
    }
}

// Not constexpr on purpose: reaching a call of one of these while a format string is checked
// stops the build, and the compiler names the function in its message.
void formatStringHasUnknownPlaceholder();
void formatStringHasMorePlaceholdersThanArguments();
void formatStringHasFewerPlaceholdersThanArguments();
void formatArgumentDoesNotFitItsPlaceholder();
void formatArgumentTypeCannotBeFormatted();

// Where the next placeholder starts, or npos; `kind` receives its kind.
constexpr std::size_t findPlaceholder(std::string_view text, std::size_t from, Placeholder& kind) {
    for (std::size_t index = from; index < text.size(); ++index) {
        if (text[index] != '%') {
            continue;
        }
        char next = index + 1 < text.size() ? text[index + 1] : '\0';
        if (next == 's') {
            kind = Placeholder::text;
        } else if (next == 'd') {
            kind = Placeholder::decimal;
        } else {
            formatStringHasUnknownPlaceholder();
        }
        return index;
    }
    return std::string_view::npos;
}

template <class... Args>
constexpr void checkFormat(std::string_view text) {
    constexpr Placeholder expected[] = {placeholderFor<Args>()..., Placeholder::none};
    std::size_t position = 0;
    for (std::size_t argument = 0; argument < sizeof...(Args); ++argument) {
        if (expected[argument] == Placeholder::none) {
            formatArgumentTypeCannotBeFormatted();
        }
        Placeholder kind = Placeholder::none;
        position = findPlaceholder(text, position, kind);
        if (position == std::string_view::npos) {
            formatStringHasFewerPlaceholdersThanArguments();
        }
        if (kind != expected[argument]) {
            formatArgumentDoesNotFitItsPlaceholder();
        }
        position += 2;
    }
    Placeholder kind = Placeholder::none;
    if (findPlaceholder(text, position, kind) != std::string_view::npos) {
        formatStringHasMorePlaceholdersThanArguments();
    }
}

void appendQuoted(std::string& out, std::string_view text);
// A backslash, "x" and the byte's two upper-case hexadecimal digits.
void appendHexEscape(std::string& out, unsigned char byte);
void appendTextList(std::string& out, const std::vector<std::string>& texts);
// "cast(<unqualified type name>)<decimal value>", for a value that names no member.
void appendUnnamedEnum(std::string& out, const std::type_info& type, std::string_view decimal);

template <class T>
void appendArgument(std::string& out, const T& value) {
    if constexpr (DecimalArgument<T>) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    } else if constexpr (std::same_as<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (TextLike<T>) {
        out += std::string_view(value);
    } else if constexpr (TextList<T>) {
        appendTextList(out, value);
    } else if constexpr (NamedEnum<T>) {
        std::string_view name = enumMemberName(value);
        if (!name.empty()) {
            out += name;
            return;
        }
        appendUnnamedEnum(out, typeid(T),
                          std::to_string(static_cast<std::underlying_type_t<T>>(value)));
    } else {
        out += value.toString();
    }
}

// `text` must have passed checkFormat<Args...>.
template <class... Args>
void formatTo(std::string& out, std::string_view text, const Args&... args) {
    std::size_t position = 0;
    [[maybe_unused]] auto appendNext = [&](const auto& argument) { // unused without arguments
        std::size_t placeholder = text.find('%', position);
        out.append(text, position, placeholder - position);
        appendArgument(out, argument);
        position = placeholder + 2;
    };
    (appendNext(args), ...);
    out.append(text, position);
}

} // namespace detail

// A format string whose placeholders have been checked against Args at compile time. It also
// keeps the place where it was written, for callers that report it (the log functions).
template <class... Args>
class FormatString {
public:
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
    consteval FormatString(const Text& text,
                           std::source_location location = std::source_location::current())
        : text_(text)
        , location_(location) {
        detail::checkFormat<Args...>(text_);
    }

    constexpr std::string_view text() const { return text_; }
    constexpr const std::source_location& location() const { return location_; }

private:
    std::string_view text_;
    std::source_location location_;
};

template <class... Args>
std::string format(FormatString<std::type_identity_t<Args>...> fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.text().size() + 16 * sizeof...(Args));
    detail::formatTo(out, fmt.text(), args...);
    return out;
}

// For a type of its own that carries a format string in another form than FormatString (the
// log functions' compact one): the check that FormatString's constructor makes, to be called
// from a consteval constructor, where a mismatch stops the build.
template <class... Args>
constexpr void checkFormat(std::string_view text) {
    detail::checkFormat<Args...>(text);
}

// format's rendering, appended to `out`, for a text that such a constructor has checked
// against Args.
template <class... Args>
void formatCheckedTo(std::string& out, std::string_view checkedText, const Args&... args) {
    detail::formatTo(out, checkedText, args...);
}

// Whether `byte` is a control character of ASCII (0x00 to 0x1F and 0x7F).
constexpr bool isControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// `text` appended to `out` with each control character written as a backslash, "x" and two
// upper-case hexadecimal digits (\x0A for a line feed, \x1B for an escape); every other byte,
// UTF-8 sequences included, unchanged.
void appendControlEscaped(std::string& out, std::string_view text);

} // namespace platform::format
