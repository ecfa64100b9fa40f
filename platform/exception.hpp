#pragma once

// Failure types shared by every package.
//
// Two kinds of failure exist. Exception (a std::exception) is the ordinary kind: file-system,
// socket, JSON and status failures that callers are expected to catch. Error is the fatal kind
// (failed assertions, range violations) and deliberately does not derive from std::exception,
// so that `catch (const std::exception&)` lets it pass; only code that must survive anything
// (the server around a handler, the worker pool) catches it by name.
//
// Both record the file and line where they were created (a defaulted std::source_location)
// and, once thrown with `throw`, the stack of the throwing thread. The stack is captured by
// the throw itself, so it is present for every Exception or Error that was thrown, whichever
// code threw it, and absent for one that was only created.
//
//     throw platform::Exception("Cannot open " + path, std::current_exception());

#include "platform/source_location.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace platform {

namespace detail {

class ThrownStack;

// What both failure kinds carry. Copies share the captured stack, which is symbolised once, on
// first request.
class FailureRecord {
public:
    FailureRecord(std::string message, std::exception_ptr cause, std::source_location location);

    const std::string& message() const noexcept { return message_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }
    std::string_view sourceFileName() const { return location_.file_name(); }
    std::uint64_t sourceLineNumber() const { return location_.line(); }
    const std::optional<std::string>& stackTrace() const;

    // Called by the throw hook with the thrower's return addresses, innermost first.
    void recordThrownStack(std::vector<std::uintptr_t> returnAddresses);

private:
    std::string message_;
    std::exception_ptr cause_;
    std::source_location location_;
    std::shared_ptr<const ThrownStack> thrownStack_;
};

} // namespace detail

// The ordinary failure. Derived classes forward a std::source_location parameter (or pass a
// fixed one) so that the creation site is the caller's.
class Exception : public std::exception {
public:
    explicit Exception(std::string message, std::exception_ptr cause = nullptr,
                       std::source_location location = std::source_location::current());

    const char* what() const noexcept override { return record_.message().c_str(); }
    const std::string& message() const noexcept { return record_.message(); }
    // The failure that led to this one, if any.
    const std::exception_ptr& cause() const noexcept { return record_.cause(); }
    std::string_view sourceFileName() const { return record_.sourceFileName(); }
    std::uint64_t sourceLineNumber() const { return record_.sourceLineNumber(); }
    // The stack captured when this object was thrown, one frame a line, innermost first;
    // absent if it was never thrown. Safe to call from several threads at once.
    const std::optional<std::string>& stackTrace() const { return record_.stackTrace(); }

private:
    friend struct ThrowHookAccess;
    detail::FailureRecord record_;
};

// A failure to read, write or flush an operating-system stream; the message carries the
// system's error text.
class IOException : public Exception {
public:
    using Exception::Exception;
};

// The fatal failure kind; not a std::exception (see the file comment).
class Error {
public:
    explicit Error(std::string message, std::exception_ptr cause = nullptr,
                   std::source_location location = std::source_location::current());
    virtual ~Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

    const std::string& message() const noexcept { return record_.message(); }
    const std::exception_ptr& cause() const noexcept { return record_.cause(); }
    std::string_view sourceFileName() const { return record_.sourceFileName(); }
    std::uint64_t sourceLineNumber() const { return record_.sourceLineNumber(); }
    const std::optional<std::string>& stackTrace() const { return record_.stackTrace(); }

private:
    friend struct ThrowHookAccess;
    detail::FailureRecord record_;
};

// A broken invariant of our own code.
class AssertError : public Error {
public:
    explicit AssertError(std::string message,
                         std::source_location location = std::source_location::current());
};

// An index or size outside the range an operation allows.
class RangeError : public Error {
public:
    explicit RangeError(std::string message = "Range violation",
                        std::source_location location = std::source_location::current());
};

// The demangled name of a type with "::" written as ".", as logs print class names:
// "korvo_http_primitives.response.HttpStatusException".
std::string className(const std::type_info& type);

// className of the dynamic type of `value`.
template <class T>
std::string dynamicClassName(const T& value) {
    return className(typeid(value));
}

// Throws AssertError with `message`, created at `location`.
[[noreturn]] void assertFailure(std::string message,
                                std::source_location location = std::source_location::current());

// Throws AssertError with `message` when `condition` is false.
inline void check(bool condition, std::string_view message,
                  std::source_location location = std::source_location::current()) {
    if (!condition) {
        assertFailure(std::string(message), location);
    }
}

} // namespace platform
