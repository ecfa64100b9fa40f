/*
 * Runs the free logging functions against the real default provider and compares the text that
 * reaches standard output and standard error. Each test logs inside captureOutput, then messagesIn
 * checks the fixed columns of every line and leaves the bare messages to compare. Levels live in
 * the factory that the whole process shares, so a test that changes one puts it back to INFO
 * before it ends.
 */
#include "logvane/log_functions.hpp"

#include "logvane/logvane.hpp"
#include "logvane/tests/capture.hpp"
#include "platform/exception.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace log_functions_test {

// Lives in a named namespace because the class name is printed: an anonymous one would show up in
// the expected "log_functions_test.PartyException".
class PartyException : public platform::Exception {
public:
    using Exception::Exception;
};

// Counts how often it is asked for its text form.
struct Address {
    // A pointer to the test's counter, not owned, so the const toString can count and copies of
    // the address still add to the same total.
    int* renderings;
    std::string toString() const {
        ++*renderings;
        return "127.0.0.1:8080";
    }
};

} // namespace log_functions_test

namespace {

using logvane_test::captureOutput;
namespace log = logvane::log_functions;

// This file's logger name, "logvane.tests.log_functions_test", shortened into 24 columns.
const std::string NAME_COLUMN = "  \033[33ml.t.log_functions_test\033[0m ";

std::shared_ptr<logvane::DefaultLoggerFactory> defaultFactory() {
    // The cast gives null when another kind of factory is installed. EXPECT does not return, and
    // ASSERT cannot be used in a function with a result, so the caller has to test for null
    // itself.
    auto factory =
        std::dynamic_pointer_cast<logvane::DefaultLoggerFactory>(logvane::getLoggerFactory());
    EXPECT_NE(factory, nullptr);
    return factory;
}

// The message part of every entry line, in order.
std::vector<std::string> messagesIn(const std::string& text) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // Holds for entry lines only. The lines of an exception block lack the name column, so a
        // caller cuts them off first.
        EXPECT_EQ(line.substr(0, NAME_COLUMN.size()), NAME_COLUMN) << line;
        // The message follows the coloured 23-character timestamp and its blank.
        std::size_t timestamp = line.find("\033[90m");
        EXPECT_NE(timestamp, std::string::npos) << line;
        // 5 characters of colour code, 23 of timestamp, 4 of reset code and 1 blank: the message
        // starts 33 characters after the timestamp's escape.
        messages.push_back(line.substr(timestamp + 5 + 23 + 4 + 1));
        start = end + 1;
    }
    return messages;
}

TEST(LogFunctionsTest, DefaultProviderShowsInfoAndAbove) {
    auto output = captureOutput([] {
        log::trace("t");
        log::debug_("d");
        log::info("i");
        log::warn("w");
        log::error("e");
        log::traceF("%s", "tf");
        log::infoF("port %d", std::uint16_t{8080});
        // A std::string goes to %s and a 16-bit number to %d directly, which printf itself would
        // not accept for the string.
        log::errorF("%s %s -> %d %s", "GET", std::string("/x"), std::uint16_t{404}, "Not Found");
    });
    // Info and warn go to standard output, error to standard error; the trace and debug calls
    // appear in neither.
    EXPECT_EQ(messagesIn(output.standardOutput), (std::vector<std::string>{"i", "w", "port 8080"}));
    EXPECT_EQ(messagesIn(output.standardError),
              (std::vector<std::string>{"e", "GET /x -> 404 Not Found"}));
}

TEST(LogFunctionsTest, SuppressedFormatCallRendersNothing) {
    int renderings = 0;
    log_functions_test::Address address{&renderings};
    auto factory = defaultFactory();
    ASSERT_NE(factory, nullptr);
    // Starts at -1 so that a body that never ran cannot pass for zero renderings.
    int renderingsWhileOff = -1;
    auto output = captureOutput([&] {
        log::debugF("Bound the server socket to %s", address);
        renderingsWhileOff = renderings;
        // Levels are looked up on every call: turning this module on takes effect at once.
        factory->setModuleLevel("log_functions_test$", logvane::Level::DEBUG);
        log::debugF("Bound the server socket to %s", address);
        factory->setModuleLevel("log_functions_test$", logvane::Level::INFO);
        log::debugF("Bound the server socket to %s", address);
    });
    EXPECT_EQ(renderingsWhileOff, 0);
    // Three calls, one rendering: only the middle one ran while DEBUG was on.
    EXPECT_EQ(renderings, 1);
    EXPECT_EQ(messagesIn(output.standardOutput),
              std::vector<std::string>{"Bound the server socket to 127.0.0.1:8080"});
}

TEST(LogFunctionsTest, ExceptionAloneMakesAnErrorEntry) {
    // The exception records the line where it is constructed, three below this one, so the
    // distance must be kept when lines are added.
    const std::uint64_t line = __LINE__ + 3;
    auto output = captureOutput([] {
        try {
            throw log_functions_test::PartyException("No such party");
        } catch (const std::exception& caught) {
            log::error(caught);
        }
    });
    const std::string& text = output.standardError;
    EXPECT_EQ(messagesIn(text.substr(0, text.find('\n') + 1)),
              std::vector<std::string>{"log_functions_test.PartyException: No such party"});
    // The leading line feed pins the 55 blanks to the start of a line, so a deeper indentation
    // would not match.
    const std::string block = "\n" + std::string(55, ' ') +
                              "\033[31;1mlog_functions_test.PartyException\033[0m thrown in "
                              "\033[97;4mlogvane/tests/log_functions_test.cpp:" +
                              std::to_string(line) + "\033[0m: No such party\n";
    std::size_t blockAt = text.find(block);
    ASSERT_NE(blockAt, std::string::npos) << text;
    std::size_t frameAt = blockAt + block.size();
    std::string firstFrame = text.substr(frameAt, text.find('\n', frameAt) - frameAt);
    // Frames are indented by 57 blanks, two more than the block's heading, after the 5-character
    // colour code.
    EXPECT_EQ(firstFrame.substr(0, 5 + 57), "\033[31m" + std::string(57, ' '));
    EXPECT_NE(firstFrame.find("log_functions_test.cpp:" + std::to_string(line) + " "),
              std::string::npos)
        << firstFrame;
}

TEST(LogFunctionsTest, TextListArgument) {
    auto output = captureOutput([] {
        log::warnF("Wrote header %s: %s", "Content-Type",
                   std::vector<std::string>{"application/json"});
    });
    // List elements are quoted and bracketed, while the plain text argument before them is
    // inserted bare.
    EXPECT_EQ(messagesIn(output.standardOutput),
              std::vector<std::string>{"Wrote header Content-Type: [\"application/json\"]"});
}

TEST(LogFunctionsTest, LoggersOfOneNameShareHandlerAndLevel) {
    auto first = logvane::getLogger("app");
    auto second = logvane::getLogger("app");
    EXPECT_EQ(first.name(), second.name());
    EXPECT_EQ(first.handler(), second.handler());
    EXPECT_EQ(first.level(), second.level());
    EXPECT_EQ(logvane::getLoggingProvider()->getLoggerFactory(), logvane::getLoggerFactory());
}

} // namespace
