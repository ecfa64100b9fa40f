/*
 * Checks the two text functions beneath the stack report, formatStackFrame and demangle, on
 * hand-made input. No stack is captured here, so the expected lines do not depend on the build.
 */
#include "platform/stack_trace.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(StackTraceTest, FrameLines) {
    struct Case {
        platform::StackFrame frame;
        std::string line;
    };
    // Addresses are printed as given, 0x10 as [0x10]: formatStackFrame itself subtracts nothing.
    const Case cases[] = {
        {{"korvo_http_transport/http1/transport.cpp", 42, "handleClient(int)", 0x55d0c0ffee},
         "korvo_http_transport/http1/transport.cpp:42 handleClient(int) [0x55d0c0ffee]"},
        {{"dir/", 7, "f()", 0x10}, "dir/:7 f() [0x10]"},
        {{"file.cpp", 0, "f()", 0x1}, "file.cpp f() [0x1]"},
        {{"", std::nullopt, "start_thread", 0xabc}, "??:? start_thread [0xabc]"},
        {{"", std::nullopt, "", 0x7f0000000000}, "??:? [0x7f0000000000]"},
        {{"file.cpp", 3, "", 0xff}, "file.cpp:3 [0xff]"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(platform::formatStackFrame(entry.frame), entry.line);
    }
}

TEST(StackTraceTest, LongFrameLinesAreCut) {
    // Uncut, the line would have 8 + 2000 + 6 = 2014 characters. The cut to 1536 takes the end of
    // the name and the address, and the location in front survives.
    std::string name(2000, 'x');
    std::string line = platform::formatStackFrame({"f.cpp", 1, name, 0x1});
    EXPECT_EQ(line.size(), platform::MAX_STACK_FRAME_LINE);
    EXPECT_EQ(line.substr(0, 8), "f.cpp:1 ");
}

TEST(StackTraceTest, DemanglesOnlySymbolNames) {
    EXPECT_EQ(platform::demangle("_ZN8platform6RwLock4lockEv"), "platform::RwLock::lock()");
    // "f" is also the encoding of the type float; a C symbol must keep its name.
    EXPECT_EQ(platform::demangle("f"), "f");
    EXPECT_EQ(platform::demangle("main"), "main");
    // Has the prefix of a mangled name but does not parse as one, so the input comes back
    // unchanged.
    EXPECT_EQ(platform::demangle("_Znot_valid"), "_Znot_valid");
}

} // namespace
