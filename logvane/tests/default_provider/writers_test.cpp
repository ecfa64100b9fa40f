#include "logvane/default_provider/writers.hpp"

#include "logvane/tests/capture.hpp"
#include "logvane/tests/records.hpp"
#include "platform/exception.hpp"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using logvane::default_provider::writers::StdoutLogWriter;
using logvane::level::Level;
using logvane_test::captureOutput;
using logvane_test::record;

TEST(StdoutLogWriterTest, LevelValueChoosesTheStream) {
    struct Case {
        Level level;
        bool toStandardError;
    };
    const Case cases[] = {
        {Level::TRACE, false},  {Level::INFO, false}, {Level::WARN, false}, {{45, "WARN"}, false},
        {{49, "ERROR"}, false}, {Level::ERROR, true}, {{50, "INFO"}, true}, {{60, "FATAL"}, true},
    };
    StdoutLogWriter writer;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.level.value);
        auto output = captureOutput(
            [&] { writer.write(record(entry.level, "m"), "first line\nsecond line"); });
        std::string expected = "first line\nsecond line\n";
        EXPECT_EQ(output.standardError, entry.toStandardError ? expected : "");
        EXPECT_EQ(output.standardOutput, entry.toStandardError ? "" : expected);
    }
}

TEST(StdoutLogWriterTest, FailedWriteRaisesTheSystemError) {
    // /dev/full accepts the bytes into the stream's buffer and fails the flush.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    close(full);

    StdoutLogWriter writer;
    std::string message;
    try {
        writer.write(record(Level::INFO, "m"), "entry");
    } catch (const platform::IOException& failure) {
        message = failure.message();
    }
    // Whatever the failed flush left in the buffer must not reach the real output.
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(message, "No space left on device");
}

} // namespace
