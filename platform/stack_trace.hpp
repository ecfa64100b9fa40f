#pragma once

// Stack capture and its text form: one frame a line, innermost first.
//
// A line is the frame's location ("dir/file.cpp:42", "??" when the file is unknown, ":?" when
// the line is unknown, no line part for line 0), then a blank and the demangled function name
// when it is known, then " [0x<code address>]" with the return address less one in lower-case
// hex. Lines are cut to MAX_STACK_FRAME_LINE characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::size_t MAX_STACK_FRAMES = 128;
inline constexpr std::size_t MAX_STACK_FRAME_LINE = 1536;

// What symbolisation found for one frame; an empty view or an empty line means "not found".
struct StackFrame {
    std::string_view fileName;
    std::optional<std::uint32_t> lineNumber;
    std::string_view functionName;
    std::uintptr_t codeAddress = 0;
};

std::string formatStackFrame(const StackFrame& frame);

// The readable form of a C++ symbol name ("_ZN3app4mainEv" -> "app::main()"); other names are
// returned unchanged.
std::string demangle(const char* symbolName);

// Return addresses of the calling thread, innermost first, at most MAX_STACK_FRAMES of them,
// beginning with `firstReturnAddress` (a __builtin_return_address of the caller, say): the
// frames inside it are left out. When that address is not on the stack, none are left out.
std::vector<std::uintptr_t> captureReturnAddresses(const void* firstReturnAddress);

// The text of a captured stack: the frame lines joined by "\n", without a final line feed.
// When a frame belongs to the program's main function, it is the last line.
std::string symbolizeStack(std::span<const std::uintptr_t> returnAddresses);

} // namespace platform
