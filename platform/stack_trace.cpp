#include "platform/stack_trace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <mutex>

#ifdef PLATFORM_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace platform {

namespace {

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

struct FrameLookup {
    std::string fileName;
    std::optional<std::uint32_t> lineNumber;
    std::string functionName;
    bool isMain = false;
};

// GCC moves rarely run parts of a function into clones named "main.cold" and the like.
bool namesMain(std::string_view name) {
    return name == "main" || name.substr(0, 5) == "main.";
}

#ifdef PLATFORM_HAVE_LIBBACKTRACE

// Symbolisation failures only make a frame "??"; there is nobody to report them to.
void ignoreError(void*, const char*, int) {}

backtrace_state* symbolTables() {
    // Threaded, because exceptions are symbolised on whatever thread logs them.
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return state;
}

struct PcLookup {
    FrameLookup frame;
    int entries = 0;
};

int takeInnermostLocation(void* data, std::uintptr_t, const char* fileName, int lineNumber,
                          const char* functionName) {
    auto& lookup = *static_cast<PcLookup*>(data);
    // An inlined call yields several entries for one address, innermost first; the innermost
    // names the code the address is really in.
    if (++lookup.entries > 1) {
        return 0;
    }
    // Without a file there is no line either: libbacktrace then reports line 0.
    if (fileName != nullptr) {
        lookup.frame.fileName = fileName;
        lookup.frame.lineNumber = static_cast<std::uint32_t>(lineNumber < 0 ? 0 : lineNumber);
    }
    if (functionName != nullptr) {
        lookup.frame.functionName = demangle(functionName);
    }
    return 0;
}

void takeSymbol(void* data, std::uintptr_t, const char* symbolName, std::uintptr_t,
                std::uintptr_t) {
    if (symbolName != nullptr) {
        static_cast<FrameLookup*>(data)->functionName = demangle(symbolName);
    }
}

// libbacktrace reads the debug information lazily into its shared state and guards that with
// atomics of its own, which the thread sanitizer cannot see (the library is not instrumented).
// One lock around each lookup makes the sharing plain; lookups only run when a stack is
// printed, so the lock costs nothing on any hot path.
std::mutex symbolTablesMutex;

FrameLookup lookUp(std::uintptr_t codeAddress) {
    PcLookup lookup;
    backtrace_state* state = symbolTables();
    if (state == nullptr) {
        return lookup.frame;
    }
    std::lock_guard lock(symbolTablesMutex);
    backtrace_pcinfo(state, codeAddress, takeInnermostLocation, ignoreError, &lookup);
    lookup.frame.isMain = namesMain(lookup.frame.functionName);
    // Debug information often gives only the bare name of a function ("TestBody"); the symbol
    // table has the full signature. It names the outermost function at the address, so it
    // only serves where nothing was inlined there, or where debug information is missing.
    if (lookup.entries <= 1 || lookup.frame.functionName.empty()) {
        FrameLookup symbol;
        backtrace_syminfo(state, codeAddress, takeSymbol, ignoreError, &symbol);
        if (!symbol.functionName.empty()) {
            lookup.frame.isMain = lookup.frame.isMain || namesMain(symbol.functionName);
            lookup.frame.functionName = std::move(symbol.functionName);
        }
    }
    return lookup.frame;
}

#else

// Without the symbol reader every frame is an address alone.
FrameLookup lookUp(std::uintptr_t) {
    return {};
}

#endif

} // namespace

std::string demangle(const char* name) {
    // __cxa_demangle also accepts bare type encodings, which would turn a C function named
    // "f" into "float"; only symbol names carry the prefix.
    if (std::string_view(name).substr(0, 2) != "_Z") {
        return name;
    }
    int status = 0;
    std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status));
    if (status == 0 && demangled) {
        return demangled.get();
    }
    return name;
}

std::string formatStackFrame(const StackFrame& frame) {
    std::string line = frame.fileName.empty() ? std::string("??") : std::string(frame.fileName);
    if (!frame.lineNumber) {
        line += ":?";
    } else if (*frame.lineNumber != 0) {
        line += ':';
        line += std::to_string(*frame.lineNumber);
    }
    if (!frame.functionName.empty()) {
        line += ' ';
        line += frame.functionName;
    }
    std::array<char, 2 * sizeof(std::uintptr_t)> hex{};
    auto end = std::to_chars(hex.data(), hex.data() + hex.size(), frame.codeAddress, 16).ptr;
    line += " [0x";
    line.append(hex.data(), end);
    line += ']';
    if (line.size() > MAX_STACK_FRAME_LINE) {
        line.resize(MAX_STACK_FRAME_LINE);
    }
    return line;
}

std::vector<std::uintptr_t> captureReturnAddresses(const void* firstReturnAddress) {
    // Room for the frames that are left out: the capturing code's own few.
    constexpr std::size_t OWN_FRAMES_ALLOWANCE = 16;
    std::vector<void*> frames(MAX_STACK_FRAMES + OWN_FRAMES_ALLOWANCE);
    auto count =
        static_cast<std::size_t>(backtrace(frames.data(), static_cast<int>(frames.size())));
    std::size_t first = 0;
    while (first < count && frames[first] != firstReturnAddress) {
        ++first;
    }
    if (first == count) {
        first = 0;
    }
    std::size_t end = std::min(count, first + MAX_STACK_FRAMES);
    std::vector<std::uintptr_t> addresses;
    addresses.reserve(end - first);
    for (std::size_t index = first; index < end; ++index) {
        addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[index]));
    }
    return addresses;
}

std::string symbolizeStack(std::span<const std::uintptr_t> returnAddresses) {
    std::string text;
    for (std::uintptr_t returnAddress : returnAddresses) {
        // The return address points after the call; one less is inside the calling
        // instruction, whose line is the one the call was written on.
        std::uintptr_t codeAddress = returnAddress - 1;
        FrameLookup lookup = lookUp(codeAddress);
        if (!text.empty()) {
            text += '\n';
        }
        text += formatStackFrame(
            StackFrame{lookup.fileName, lookup.lineNumber, lookup.functionName, codeAddress});
        if (lookup.isMain) {
            break;
        }
    }
    return text;
}

} // namespace platform
