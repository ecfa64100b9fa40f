#include "platform/exception.hpp"

#include "platform/stack_trace.hpp"

#include <cstdlib>
#include <dlfcn.h>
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

// Reaches the private record of a thrown object for the throw hook below.
struct ThrowHookAccess {
    // The thrown object is passed as the most derived type; the C++ runtime's own catch test
    // finds the Exception or Error base inside it, adjusting the pointer as a catch would.
    template <class Failure>
    static detail::FailureRecord* recordIn(void* object, const std::type_info& thrownType) {
        void* adjusted = object;
        if (!typeid(Failure).__do_catch(&thrownType, &adjusted, 1)) {
            return nullptr;
        }
        return &static_cast<Failure*>(adjusted)->record_;
    }

    static void recordStack(void* object, const std::type_info& thrownType,
                            const void* throwerReturnAddress) noexcept {
        detail::FailureRecord* record = recordIn<Exception>(object, thrownType);
        if (record == nullptr) {
            record = recordIn<Error>(object, thrownType);
        }
        if (record == nullptr) {
            return;
        }
        try {
            // The first frame is the code that threw; the hook's own frames are left out.
            record->recordThrownStack(captureReturnAddresses(throwerReturnAddress));
        } catch (...) {
            // Out of memory while throwing: the failure goes on without its stack.
        }
    }
};

} // namespace platform

// Every `throw` expression calls __cxa_throw. Defining it here, ahead of the C++ runtime's
// in symbol lookup, lets Exception and Error record the thrower's stack whoever throws them;
// the call is then passed on unchanged to the next definition (the runtime's, or a sanitizer's
// interceptor in front of it).
//
// The type is declared as void* as in the compiler's own implicit declaration, which <cxxabi.h>
// would contradict; this file therefore must not include it. The hook lives in the same file as
// the constructors so that every program that makes an Exception or Error links it, also when
// a sanitizer runtime linked ahead of this library already defines __cxa_throw.
extern "C" void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    using ThrowFunction = void (*)(void*, void*, void (*)(void*));
    static const auto nextThrow = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    platform::ThrowHookAccess::recordStack(object, *static_cast<const std::type_info*>(type),
                                           __builtin_return_address(0));
    nextThrow(object, type, destructor);
    std::abort();
}
