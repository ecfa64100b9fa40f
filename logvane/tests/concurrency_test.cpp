/*
 * Puts the logging package under contention: eight threads race for the process-wide provider,
 * write multi-line and formatted console entries, look up loggers while levels change, and fill
 * one caching handler. The tests start their threads, join them and then examine the combined
 * result. Where console output is examined, the capture ends before the assertions, so that a
 * failure report reaches the real stream. The totals come from 8 threads times 300 entries, 2400
 * in all.
 */
#include "logvane/logvane.hpp"
#include "logvane/tests/capture.hpp"
#include "logvane/tests/records.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using logvane_test::CapturedStream;

constexpr int THREADS = 8;
constexpr int ENTRIES_PER_THREAD = 300;

// This race is only real while nothing in the process has used the provider yet.
// FormatCallsOfManyThreadsMakeWholeLines below uses it too, so this test has to stay ahead of it
// in gtest's default order of definition.
TEST(LoggingConcurrencyTest, FirstCallsOfManyThreadsShareOneProvider) {
    std::atomic<int> ready = 0;
    // Sized up front, so that each thread stores into an element of its own without a lock; the
    // joins make the stores visible to the checking loop.
    std::vector<const logvane::LoggingProvider*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int index = 0; index < THREADS; ++index) {
        threads.emplace_back([&, index] {
            ++ready;
            // Holds each thread until all eight have counted themselves in, so that the calls
            // start as close together as possible.
            while (ready < THREADS) {
                std::this_thread::yield();
            }
            seen[index] = logvane::getLoggingProvider().get();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto* provider : seen) {
        EXPECT_EQ(provider, logvane::getLoggingProvider().get());
    }
}

TEST(LoggingConcurrencyTest, EntriesOfManyThreadsNeverInterleave) {
    auto provider = logvane::DefaultProvider::builder().withConsoleSerializer(false, 24).build();
    auto factory = provider->getLoggerFactory();
    std::string text;
    {
        CapturedStream output(stdout);
        std::vector<std::thread> threads;
        for (int index = 0; index < THREADS; ++index) {
            threads.emplace_back([&, index] {
                for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
                    std::string id = std::to_string(index) + "/" + std::to_string(entry);
                    factory->getLogger("app").info("entry " + id, nullptr, {{"id", id}});
                }
            });
        }
        // The joins come before text(), which returns only what has been written by then.
        for (std::thread& thread : threads) {
            thread.join();
        }
        text = output.text();
    }

    // Each entry is three lines: the message, the attributes header and its one attribute.
    std::istringstream lines(text);
    const std::string head = std::string(21, ' ') + "app INFO  ";
    // The message starts after 55 characters: 24 for the name, 7 for the level and its spaces, 23
    // for the timestamp and 1 space. The header lines up with it, and the attribute sits two
    // further in, at 57.
    const std::string header = std::string(55, ' ') + "Attributes:";
    std::set<std::string> ids;
    for (std::string line; std::getline(lines, line);) {
        // Ends the test at the first bad line, since each round takes three lines and would lose
        // its place after a stray one.
        ASSERT_EQ(line.substr(0, head.size()), head) << line;
        ASSERT_TRUE(logvane_test::isTimestampText(line.substr(head.size(), 23))) << line;
        ASSERT_EQ(line.substr(head.size() + 23, 7), " entry ") << line;
        // Skips the timestamp's 23 characters and the 7 of " entry ", leaving for example "3/17".
        // The attribute line must repeat that id, so an attribute from another thread's entry
        // would show.
        std::string id = line.substr(head.size() + 30);
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line, header);
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line, std::string(57, ' ') + "id = " + id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(THREADS * ENTRIES_PER_THREAD));
}

// The format calls of the process-wide provider, each thread building its records and texts in
// storage of its own.
TEST(LoggingConcurrencyTest, FormatCallsOfManyThreadsMakeWholeLines) {
    std::string text;
    {
        CapturedStream output(stdout);
        std::vector<std::thread> threads;
        for (int index = 0; index < THREADS; ++index) {
            threads.emplace_back([index] {
                for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
                    logvane::infoF("entry %d/%d", index, entry);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        text = output.text();
    }

    // This file's logger name, shortened into 24 columns, and the coloured INFO column.
    const std::string head = "\033[33ml.t.concurrency_test\033[0m \033[34;1mINFO\033[0m  \033[90m";
    std::istringstream lines(text);
    std::set<std::string> ids;
    for (std::string line; std::getline(lines, line);) {
        // The shortened name has 20 characters, so 4 spaces pad it to 24.
        ASSERT_EQ(line.substr(4, head.size()), head) << line;
        // After the padding and the head come 23 characters of timestamp, 4 of colour reset and
        // one space.
        std::size_t message = 4 + head.size() + 23 + 4 + 1;
        ASSERT_TRUE(logvane_test::isTimestampText(line.substr(4 + head.size(), 23))) << line;
        ASSERT_EQ(line.substr(message, 6), "entry ") << line;
        ids.insert(line.substr(message + 6));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(THREADS * ENTRIES_PER_THREAD));
}

TEST(LoggingConcurrencyTest, LevelsChangeWhileOthersLog) {
    logvane::DefaultLoggerFactory factory(std::make_shared<logvane::DiscardingLogHandler>(),
                                          logvane::Level::INFO);
    // Run under ThreadSanitizer, this shows the mappings guarded against the readers.
    std::vector<std::thread> threads;
    for (int index = 0; index < THREADS; ++index) {
        threads.emplace_back([&] {
            for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
                auto logger = factory.getLogger("korvo_http_transport.http1.transport");
                // This name resolves to INFO, DEBUG or TRACE, depending on how far the main thread
                // has got. ERROR is set nowhere in this test.
                EXPECT_NE(logger.level(), logvane::Level::ERROR);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        factory.setModuleLevelPrefix("korvo_http_transport", logvane::Level::DEBUG);
        factory.setRootLevel(logvane::Level::WARN);
    }
    factory.setModuleLevel("transport$", logvane::Level::TRACE);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The "transport$" mapping was added last and so overrides the DEBUG prefix; "app" matches
    // neither and falls back to the root level.
    EXPECT_EQ(factory.getLogger("korvo_http_transport.http1.transport").level(),
              logvane::Level::TRACE);
    EXPECT_EQ(factory.getLogger("app").level(), logvane::Level::WARN);
}

TEST(LoggingConcurrencyTest, CachingHandlerKeepsEveryRecord) {
    auto cache = std::make_shared<logvane::CachingLogHandler>();
    logvane::Logger logger(cache, logvane::Level::TRACE, "app");
    std::vector<std::thread> threads;
    for (int index = 0; index < THREADS; ++index) {
        threads.emplace_back([&] {
            for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
                // Each thread also reads the count after its own record, so that reads overlap
                // with the other threads' writes.
                logger.trace("x");
                (void)cache->messageCount();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(cache->messageCount(), static_cast<std::uint64_t>(THREADS * ENTRIES_PER_THREAD));
}

} // namespace
