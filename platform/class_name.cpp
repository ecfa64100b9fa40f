/*
 * Turns a type's runtime name into dotted form: the C++ ABI demangles it and each "::" becomes a
 * dot, so std::out_of_range reads "std.out_of_range".
 */
#include "platform/exception.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace platform {

std::string className(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // A name that cannot be demangled is used as it is.
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    // The demangler allocates with malloc; free also accepts null.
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
