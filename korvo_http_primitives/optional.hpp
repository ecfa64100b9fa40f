#pragma once

// The HTTP model's optional value: the result of the header map's lookups that may find
// nothing. Not the byte-stream library's `streams::utils::Optional`.

#include "platform/exception.hpp"

#include <concepts>
#include <string>
#include <utility>

namespace korvo_http_primitives::optional {

/// A value that may be absent. A default `Optional` is empty (`isNull` true, `value` at T's
/// default). Values are copied in and out. A plain value: one thread at a time.
template <typename T>
struct Optional {
    T value{};
    bool isNull = true;

    static Optional of(T value) { return Optional{std::move(value), false}; }
    static Optional empty() { return Optional{}; }

    T orElse(T defaultValue) const { return isNull ? std::move(defaultValue) : value; }

    /// The held value; when empty, throws a `platform::Exception` with `message`.
    T orElseThrow(std::string message) const {
        if (isNull) {
            throw platform::Exception(std::move(message));
        }
        return value;
    }

    /// The held value; when empty, throws what `exceptionSupplier()` returns.
    template <typename Supplier>
    requires std::invocable<Supplier&> T orElseThrow(Supplier exceptionSupplier)
    const {
        if (isNull) {
            throw exceptionSupplier();
        }
        return value;
    }
};

} // namespace korvo_http_primitives::optional
