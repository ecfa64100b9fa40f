#include "platform/exception.hpp"

#include "platform/stack_trace.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <mutex>

namespace platform {

namespace detail {

class ThrownStack {
public:
    explicit ThrownStack(std::vector<std::uintptr_t> returnAddresses)
        : returnAddresses_(std::move(returnAddresses)) {}

    const std::optional<std::string>& text() const {
        // Symbolising reads debug information and costs far more than the throw; most
        // exceptions are caught and never logged, so it waits until someone asks.
        std::call_once(symbolised_, [this] { text_ = symbolizeStack(returnAddresses_); });
        return text_;
    }

private:
    std::vector<std::uintptr_t> returnAddresses_;
    mutable std::once_flag symbolised_;
    mutable std::optional<std::string> text_;
};

FailureRecord::FailureRecord(std::string message, std::exception_ptr cause,
                             std::source_location location)
    : message_(std::move(message))
    , cause_(std::move(cause))
    , location_(location) {}

const std::optional<std::string>& FailureRecord::stackTrace() const {
    static const std::optional<std::string> neverThrown;
    return thrownStack_ ? thrownStack_->text() : neverThrown;
}

void FailureRecord::recordThrownStack(std::vector<std::uintptr_t> returnAddresses) {
    thrownStack_ = std::make_shared<const ThrownStack>(std::move(returnAddresses));
}

} // namespace detail

Exception::Exception(std::string message, std::exception_ptr cause, std::source_location location)
    : record_(std::move(message), std::move(cause), location) {}

Error::Error(std::string message, std::exception_ptr cause, std::source_location location)
    : record_(std::move(message), std::move(cause), location) {}

AssertError::AssertError(std::string message, std::source_location location)
    : Error(std::move(message), nullptr, location) {}

RangeError::RangeError(std::string message, std::source_location location)
    : Error(std::move(message), nullptr, location) {}

void assertFailure(std::string message, std::source_location location) {
    throw AssertError(std::move(message), location);
}

std::string className(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    std::string dotted;
    dotted.reserve(name.size());
    for (std::size_t index = 0; index < name.size(); ++index) {
        if (name[index] == ':' && index + 1 < name.size() && name[index + 1] == ':') {
            dotted += '.';
            ++index;
        } else {
            dotted += name[index];
        }
    }
    return dotted;
}

} // namespace platform
