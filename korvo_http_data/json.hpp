#pragma once

// The JSON body reader: fills a record from a JSON object by member name.
//
// A record declares its members once, each a name and a text field:
//
//     struct Entry {
//         std::string partyName;
//         std::string name;
//         std::string comment;
//
//         static constexpr auto jsonMembers() {
//             using korvo_http_data::json::member;
//             return std::array{member("partyName", &Entry::partyName),
//                               member("name", &Entry::name),
//                               member("comment", &Entry::comment)};
//         }
//     };
//
//     Entry entry = korvo_http_data::json::readJsonBodyAs<Entry>(request);

#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"
#include "platform/exception.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace korvo_http_data::json {

/// A JSON text that does not describe the record: see `readJsonRecord`.
class JsonDeserializationException : public platform::Exception {
public:
    explicit JsonDeserializationException(
        std::string message, std::source_location location = std::source_location::current())
        : Exception(std::move(message), nullptr, location) {}
};

/// One member of a record: its JSON name and the text field it fills.
template <typename T>
struct JsonMember {
    std::string_view name;
    std::string T::*field;
};

template <typename T>
constexpr JsonMember<T> member(std::string_view name, std::string T::*field) {
    return {name, field};
}

namespace detail {

template <typename T, typename Members>
inline constexpr bool IS_MEMBER_ARRAY = false;

template <typename T, std::size_t N>
inline constexpr bool IS_MEMBER_ARRAY<T, std::array<JsonMember<T>, N>> = true;

/// Where one member's value goes.
struct MemberTarget {
    std::string_view name;
    std::string* field = nullptr;
};

/// Parses `json` and fills the targets; throws `JsonDeserializationException` (see
/// `readJsonRecord`).
void fillMembers(std::string_view json, std::span<const MemberTarget> targets);

} // namespace detail

/// A default-constructible type whose static `jsonMembers()` lists its members as a
/// `std::array` of `JsonMember`.
template <typename T>
concept JsonRecord = std::default_initializable<T> && requires {
    T::jsonMembers();
} && detail::IS_MEMBER_ARRAY<T, decltype(T::jsonMembers())>;

/// Builds a T from the JSON text `json`, which must be one object. Members are matched by exact,
/// case-sensitive name after unescaping, in any order; a string value fills its field, null
/// fills it with the empty text, and members of other names are skipped whatever they hold.
///
/// Throws `JsonDeserializationException` for a text that is not well-formed JSON (UTF-8
/// included), a value that is not an object, a declared member given twice (when the second is
/// met) or holding anything but a string or null, and a declared member that is missing (the
/// first one in declaration order is named).
template <JsonRecord T>
T readJsonRecord(std::string_view json) {
    T record{};
    const auto members = T::jsonMembers();
    std::array<detail::MemberTarget, std::tuple_size_v<decltype(members)>> targets;
    for (std::size_t i = 0; i < members.size(); ++i) {
        targets[i] = {members[i].name, &(record.*(members[i].field))};
    }
    detail::fillMembers(json, targets);
    return record;
}

/// Reads the request's body as far as its Content-Length declares it (without one the body is
/// empty) and builds a T from it with `readJsonRecord`.
///
/// A body that does not describe a T throws `HttpStatusException` with 400 "Bad Request", the
/// reader's message and the reader's failure as its cause. Any other failure, such as the
/// exception of a body that cannot be read, passes through unchanged.
template <JsonRecord T>
T readJsonBodyAs(korvo_http_primitives::request::ServerHttpRequest& request) {
    std::string requestBody = request.readBodyAsString(false);
    try {
        return readJsonRecord<T>(requestBody);
    } catch (const JsonDeserializationException& failure) {
        throw korvo_http_primitives::response::HttpStatusException(
            korvo_http_primitives::response::HttpStatus::BAD_REQUEST, failure.message(),
            std::current_exception());
    }
}

} // namespace korvo_http_data::json
