#include "platform/task_pool.hpp"

#include "platform/tests/eventually.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using platform::testing::WAIT_LIMIT;

// A gate that tasks wait on until the test opens it; every wait is bounded.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Counts arrivals and lets the test wait for a given number of them.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    bool waitFor(int expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_LIMIT, [&] { return count >= expected; });
    }
    int current() {
        std::lock_guard lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

TEST(TaskPool, AllWorkersServeTasksAtTheSameTime) {
    constexpr int workerCount = 4;
    Gate gate;
    Arrivals started;
    platform::TaskPool pool(workerCount); // declared last: joined before what its tasks use
    for (int i = 0; i < workerCount; ++i) {
        pool.queueTask([&] {
            started.arrive();
            gate.waitOpen();
        });
    }
    // Each task holds its worker until the gate opens, so all of them arriving proves that
    // the pool runs workerCount tasks at once.
    EXPECT_TRUE(started.waitFor(workerCount));
    gate.open();
}

TEST(TaskPool, RunsTasksInQueueOrder) {
    std::mutex mutex;
    std::vector<int> order;
    Arrivals done;
    platform::TaskPool pool(1);
    for (int i = 0; i < 50; ++i) {
        pool.queueTask([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            done.arrive();
        });
    }
    ASSERT_TRUE(done.waitFor(50));
    std::lock_guard lock(mutex);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(TaskPool, FailingTaskDoesNotEndItsWorker) {
    Arrivals done;
    platform::TaskPool pool(1);
    pool.queueTask([] { throw std::runtime_error("task failed"); });
    pool.queueTask([] { throw 42; }); // not a std::exception, like the error kind
    pool.queueTask([&] { done.arrive(); });
    EXPECT_TRUE(done.waitFor(1));
}

TEST(TaskPool, StopLetsTheRunningTaskFinishAndDropsQueuedOnes) {
    Arrivals started;
    Gate gate;
    std::atomic<bool> runningTaskFinished = false;
    std::atomic<int> queuedTasksRun = 0;
    {
        platform::TaskPool pool(1);
        pool.queueTask([&] {
            started.arrive();
            gate.waitOpen();
            runningTaskFinished = true;
        });
        for (int i = 0; i < 3; ++i) {
            pool.queueTask([&] { ++queuedTasksRun; });
        }
        ASSERT_TRUE(started.waitFor(1));

        // stop must not wait for the running task, which cannot end before the gate opens.
        auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
        EXPECT_EQ(stopped.wait_for(WAIT_LIMIT), std::future_status::ready);

        pool.queueTask([&] { ++queuedTasksRun; });
        gate.open();
    } // the destructor joins the worker
    EXPECT_TRUE(runningTaskFinished);
    EXPECT_EQ(queuedTasksRun, 0);
}

TEST(TaskPool, StopDestroysDroppedTasksAndTheirCaptures) {
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;
    Gate gate;
    Arrivals started;
    platform::TaskPool pool(1);
    pool.queueTask([&] {
        started.arrive();
        gate.waitOpen();
    });
    pool.queueTask([held = std::move(capture)] { (void)held; });
    ASSERT_TRUE(started.waitFor(1));
    pool.stop();
    // Queued tasks own accepted sockets in the server: dropping one must release it.
    EXPECT_TRUE(watch.expired());
    gate.open();
}

} // namespace
