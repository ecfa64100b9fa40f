// The throw hook: records the stack into every Exception or Error as it is thrown.

#include "platform/exception.hpp"
#include "platform/stack_trace.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <typeinfo>

namespace platform {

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

    [[gnu::noinline]] static void recordStack(void* object,
                                              const std::type_info& thrownType) noexcept {
        detail::FailureRecord* record = recordIn<Exception>(object, thrownType);
        if (record == nullptr) {
            record = recordIn<Error>(object, thrownType);
        }
        if (record == nullptr) {
            return;
        }
        try {
            // Skip this function and the hook; the first frame left is the code that threw.
            record->recordThrownStack(captureReturnAddresses(2));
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
// would contradict; this file therefore must not include it.
extern "C" void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    using ThrowFunction = void (*)(void*, void*, void (*)(void*));
    static const auto nextThrow = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    platform::ThrowHookAccess::recordStack(object, *static_cast<const std::type_info*>(type));
    nextThrow(object, type, destructor);
    std::abort();
}
