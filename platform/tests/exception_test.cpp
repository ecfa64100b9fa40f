/*
 * Checks what a failure object knows about itself: the message, cause and creation site are there
 * from construction, the stack only once the object has been thrown. The helpers that throw are
 * kept out of line so that they show up as frames, and the tests split the stack text into lines
 * and search these for function and file names. Expected source lines are computed from __LINE__,
 * so the distance between such a constant and the constructions it describes is part of the test.
 */
#include "platform/exception.hpp"

#include "platform/stack_trace.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform_test {

class DerivedException : public platform::Exception {
public:
    // A default argument of source_location::current() is evaluated where the constructor is
    // called, so passing it on to the base records the line of the caller and not a line of this
    // class.
    explicit DerivedException(std::string message,
                              std::source_location location = std::source_location::current())
        : Exception(std::move(message), nullptr, location) {}
};

// Gives className a template argument to render, whose own "::" must turn into a dot as well.
template <class T>
struct Wrapper {};

} // namespace platform_test

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Throwing through the reference copies `created` into a new exception object. The stack is
// recorded in that copy, and the caller's object stays as it was.
[[gnu::noinline]] void throwCreatedElsewhere(const platform_test::DerivedException& created) {
    throw created;
}

// A start depth of 200 makes 201 nested calls, more than the 128 frames a capture keeps, so every
// kept frame should be one of this function.
[[gnu::noinline]] void recurseThenThrow(int depth) {
    if (depth == 0) {
        throw platform::Exception("deep");
    }
    recurseThenThrow(depth - 1);
    // Keeps the recursion from becoming a loop.
    asm volatile("");
}

TEST(ExceptionTest, RecordsMessageCauseAndCreationSite) {
    auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
    // Must stay directly above the construction, because the + 1 means the very next line.
    const std::uint64_t line = __LINE__ + 1;
    platform::Exception exception("Cannot save", cause);

    EXPECT_EQ(exception.message(), "Cannot save");
    EXPECT_STREQ(exception.what(), "Cannot save");
    // Two exception_ptr values are equal only when they refer to the same exception object, so a
    // cause rebuilt with the same text would not pass.
    EXPECT_EQ(exception.cause(), cause);
    EXPECT_EQ(exception.sourceFileName(), "platform/tests/exception_test.cpp");
    EXPECT_EQ(exception.sourceLineNumber(), line);
}

TEST(ExceptionTest, DerivedClassesRecordTheirCallersSite) {
    // Serves two constructions: `exception` on the next line and `range` two lines below that. A
    // line inserted between them breaks the expectations.
    const std::uint64_t line = __LINE__ + 1;
    platform_test::DerivedException exception("x");
    EXPECT_EQ(exception.sourceLineNumber(), line);
    platform::RangeError range;
    EXPECT_EQ(range.message(), "Range violation");
    EXPECT_EQ(range.sourceLineNumber(), line + 2);
}

TEST(ExceptionTest, HasNoStackUntilThrown) {
    platform::Exception exception("never thrown");
    platform::AssertError error("never thrown");
    EXPECT_FALSE(exception.stackTrace().has_value());
    EXPECT_FALSE(error.stackTrace().has_value());
}

TEST(ExceptionTest, StackStartsAtTheThrowNotTheCreation) {
    platform_test::DerivedException created("made here");
    try {
        throwCreatedElsewhere(created);
        FAIL() << "not thrown";
    } catch (const platform::Exception& caught) {
        ASSERT_TRUE(caught.stackTrace().has_value());
        std::vector<std::string> frames = linesOf(*caught.stackTrace());
        // Guards the indexing of frames[0] and frames[1] below; ASSERT leaves the test when it
        // fails.
        ASSERT_GE(frames.size(), 2u);
        EXPECT_NE(frames[0].find("platform/tests/exception_test.cpp:"), std::string::npos)
            << frames[0];
        EXPECT_NE(frames[0].find("throwCreatedElsewhere"), std::string::npos) << frames[0];
        // The test macro builds the name of the class that holds this body from the test's name,
        // so the direct caller can be recognised by it.
        EXPECT_NE(frames[1].find("StackStartsAtTheThrowNotTheCreation"), std::string::npos)
            << frames[1];
        // The main thread's stack ends with main's own frame.
        EXPECT_NE(frames.back().find(" main [0x"), std::string::npos) << frames.back();
    }
    EXPECT_FALSE(created.stackTrace().has_value());
}

TEST(ExceptionTest, StackKeepsTheInnermost128Frames) {
    try {
        recurseThenThrow(200);
        FAIL() << "not thrown";
    } catch (const platform::Exception& caught) {
        ASSERT_TRUE(caught.stackTrace().has_value());
        std::vector<std::string> frames = linesOf(*caught.stackTrace());
        // The limit is reached exactly, and what gets cut is the outer end: the test body and main
        // are missing here, unlike in the shorter stack above.
        EXPECT_EQ(frames.size(), platform::MAX_STACK_FRAMES);
        for (const std::string& frame : frames) {
            ASSERT_NE(frame.find("recurseThenThrow"), std::string::npos) << frame;
        }
    }
}

// The inner handler must not match, since AssertError is not a std::exception; the failure then
// travels on to the outer one.
TEST(ExceptionTest, ErrorKindPassesOrdinaryHandlers) {
    bool caughtAsError = false;
    try {
        try {
            platform::check(false, "invariant broken");
        } catch (const std::exception&) {
            FAIL() << "an error-kind failure was caught as an exception";
        }
    } catch (const platform::AssertError& error) {
        caughtAsError = true;
        EXPECT_EQ(error.message(), "invariant broken");
        EXPECT_EQ(error.sourceFileName(), "platform/tests/exception_test.cpp");
        ASSERT_TRUE(error.stackTrace().has_value());
        // The stack begins in assertFailure, where the throw expression is, while sourceFileName
        // names this file, where check was called.
        std::string thrower = linesOf(*error.stackTrace())[0];
        EXPECT_NE(thrower.find("platform/exception.cpp:"), std::string::npos) << thrower;
        EXPECT_NE(thrower.find(" platform::assertFailure("), std::string::npos) << thrower;
    }
    // Without this flag a check that did not throw would skip both handlers, and with them every
    // expectation, and the test would pass.
    EXPECT_TRUE(caughtAsError);
    EXPECT_NO_THROW(platform::check(true, "holds"));
}

TEST(ExceptionTest, ClassNamesAreDottedDemangledDynamicTypes) {
    platform_test::DerivedException derived("x");
    // The static type seen through this reference is Exception, so only a lookup of the dynamic
    // type can give the derived name.
    const platform::Exception& asBase = derived;
    EXPECT_EQ(platform::dynamicClassName(asBase), "platform_test.DerivedException");
    EXPECT_EQ(platform::className(typeid(platform::RangeError)), "platform.RangeError");
    EXPECT_EQ(platform::className(typeid(platform_test::Wrapper<platform::Error>)),
              "platform_test.Wrapper<platform.Error>");
    EXPECT_EQ(platform::dynamicClassName(std::runtime_error("x")), "std.runtime_error");
}

} // namespace
