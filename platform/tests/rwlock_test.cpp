/*
 * Checks two rules of RwLock with real threads: a writer that is waiting keeps new readers out,
 * and a writer that holds the lock excludes readers and other writers. The lock is driven both
 * directly and through the standard guards, which call its lock and unlock functions.
 */
#include "platform/rwlock.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RwLockTest, WaitingWriterHoldsBackNewReaders) {
    platform::RwLock lock;
    // Keeps the writer waiting until the test releases it further down.
    lock.lock_shared();
    std::atomic<bool> writerDone = false;
    std::thread writer([&] {
        std::unique_lock exclusive(lock);
        writerDone = true;
    });

    // Readers are admitted until the writer queues up; from then on they are turned away
    // although only readers hold the lock.
    bool readerTurnedAway = false;
    // Nothing signals that the writer has queued up, so the test keeps trying until a reader is
    // refused, for 10 seconds at most.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!readerTurnedAway && std::chrono::steady_clock::now() < deadline) {
        std::thread reader([&] {
            // An admitted reader must release its share at once, or the writer could never get in.
            // The plain bool needs no atomic, because the join comes before the next read of it.
            if (lock.try_lock_shared()) {
                lock.unlock_shared();
            } else {
                readerTurnedAway = true;
            }
        });
        reader.join();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(readerTurnedAway);
    EXPECT_FALSE(writerDone);

    // Has to come before the join: the writer cannot finish while this share is held.
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(writerDone);
    // Once the writer has left, readers must be admitted again.
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(RwLockTest, WritersExcludeEveryone) {
    platform::RwLock lock;
    std::int64_t value = 0;
    // Atomic although `value` is not: readers share the lock and may count at the same moment,
    // whereas `value` changes only under the exclusive lock.
    std::atomic<std::int64_t> observedOdd = 0;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 4; ++writer) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                std::unique_lock exclusive(lock);
                // Two separate steps leave `value` odd in between, which a reader sees only if it
                // gets in beside a writer.
                ++value;
                ++value;
            }
        });
    }
    for (int reader = 0; reader < 4; ++reader) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                std::shared_lock shared(lock);
                if (value % 2 != 0) {
                    ++observedOdd;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 16000 in all; an update lost between two overlapping writers would leave less.
    EXPECT_EQ(value, 4 * 2000 * 2);
    EXPECT_EQ(observedOdd, 0);
}

} // namespace
