#include "platform/spinning_mutex.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Threads that both spin and sleep for the lock never overlap: short sections are taken by
// spinning, and a long one sends the others to sleep.
TEST(SpinningMutexTest, ExcludesWhetherWaitersSpinOrSleep) {
    platform::SpinningMutex lock;
    int inside = 0;
    int overlaps = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 6; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 2000; ++round) {
                std::lock_guard guard(lock);
                overlaps += inside++ != 0;
                ++total;
                if (thread == 0 && round % 500 == 0) {
                    std::this_thread::sleep_for(2ms);
                }
                --inside;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 6 * 2000);
}

TEST(SpinningMutexTest, TryLockFailsWhileHeld) {
    platform::SpinningMutex lock;
    lock.lock();
    bool taken = true;
    std::thread other([&] { taken = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
