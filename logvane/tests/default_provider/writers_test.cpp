#include "logvane/default_provider/writers.hpp"

#include "logvane/default_provider/serializers.hpp"
#include "logvane/handler.hpp"
#include "logvane/tests/capture.hpp"
#include "logvane/tests/records.hpp"
#include "platform/exception.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using logvane::default_provider::serializers::ConsoleTextLogSerializer;
using logvane::default_provider::writers::StdoutLogWriter;
using logvane::handler::SerializingLogHandler;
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

// Short entries are put together on the stack, longer ones on the heap; either way the entry
// and its line feed arrive whole.
TEST(StdoutLogWriterTest, EntriesOfAnyLengthArriveWhole) {
    StdoutLogWriter writer;
    for (std::size_t length : {0, 1, 1022, 1023, 1024, 1025, 100'000}) {
        SCOPED_TRACE(length);
        std::string entry(length, 'e');
        if (length > 0) {
            entry.back() = 'z';
        }
        auto output = captureOutput([&] { writer.write(record(Level::INFO, "m"), entry); });
        EXPECT_EQ(output.standardOutput, entry + "\n");
    }
}

TEST(StdoutLogWriterTest, FailedWriteRaisesTheSystemError) {
    // Every write to /dev/full fails.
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

struct BrokenOutputCase {
    const char* name;
    bool socket;
    // The application blocks SIGPIPE itself; with `ownSignalPending` one of its own waits.
    bool sigpipeBlocked;
    bool ownSignalPending;
};

bool sigpipeIn(const sigset_t& set) {
    return sigismember(&set, SIGPIPE) == 1;
}

// Runs in a child process: standard output is a pipe or socket whose first entry is read, and
// whose reader then goes. Ends with status 0 when the signal mask and pending signals are as
// the application left them, after both entries' failures were reported.
[[noreturn]] void logToOutputThatBreaks(const BrokenOutputCase& entry) {
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    int made = entry.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends);
    if (made != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        std::_Exit(2);
    }
    close(ends[1]);
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (entry.sigpipeBlocked) {
        pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    }
    if (entry.ownSignalPending) {
        raise(SIGPIPE);
    }

    SerializingLogHandler handler(std::make_shared<ConsoleTextLogSerializer>(false, 24),
                                  {std::make_shared<StdoutLogWriter>()});
    handler.handle(record(Level::INFO, "reaches the reader"));
    char received[256];
    ssize_t count = read(ends[0], received, sizeof received);
    std::string_view expected = "reaches the reader\n";
    if (count < static_cast<ssize_t>(expected.size()) ||
        std::string_view(received, count).substr(count - expected.size()) != expected) {
        std::fputs("the first entry did not arrive\n", stderr);
        std::_Exit(3);
    }
    close(ends[0]);
    handler.handle(record(Level::INFO, "after the reader has gone"));
    handler.handle(record(Level::WARN, "and once more"));

    sigset_t mask;
    sigset_t pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    if (sigpipeIn(mask) != entry.sigpipeBlocked || sigpipeIn(pending) != entry.ownSignalPending) {
        std::fputs("signal state changed\n", stderr);
        std::_Exit(4);
    }
    std::_Exit(0);
}

// A reader or peer that has gone makes the write fail like any other failure; it must not end
// the process by SIGPIPE, and the application's signal mask and pending signals stay its own.
TEST(StdoutLogWriterDeathTest, BrokenOutputIsReportedAndSurvived) {
    // A fresh process for each case, so that nothing it inherits knows its standard output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BrokenOutputCase cases[] = {
        {"pipe", false, false, false},
        {"socket", true, false, false},
        {"pipe, SIGPIPE blocked", false, true, false},
        {"pipe, SIGPIPE blocked and pending", false, true, true},
    };
    for (const BrokenOutputCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EXIT(logToOutputThatBreaks(entry), ::testing::ExitedWithCode(0),
                    "^Failed to write log message: Broken pipe\n"
                    "Failed to write log message: Broken pipe\n$");
    }
}

} // namespace
