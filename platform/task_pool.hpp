#pragma once

// A fixed set of worker threads serving one unbounded first-in-first-out task queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

/// Runs queued tasks on a fixed number of worker threads, started by the constructor.
///
/// Tasks start in the order they were queued, each on one free worker. The queue has no bound,
/// so `queueTask` never blocks and never refuses while the pool runs. Whatever a task throws,
/// of either failure kind, is caught and dropped, so a failing task never ends its worker.
///
/// `stop` returns at once: running tasks finish, queued tasks are dropped unrun, and each worker
/// ends when it has nothing running. The destructor stops the pool and joins the workers.
///
/// Thread safety: every member function may be called from any thread.
class TaskPool {
public:
    /// Starts `workerCount` workers; they wait for tasks before the constructor returns. When a
    /// thread cannot be started, the ones already running are stopped and joined and the
    /// failure passes out (a joinable `std::thread` left behind would end the process).
    explicit TaskPool(std::uint64_t workerCount);
    ~TaskPool();

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    /// Appends `task` to the queue. After `stop` the task is dropped unrun.
    void queueTask(std::function<void()> task);

    /// Ends the pool: queued tasks are dropped, running ones finish, workers end.
    void stop();

private:
    void runWorker();

    std::mutex mutex;
    std::condition_variable taskAvailable;
    std::deque<std::function<void()>> tasks; // guarded by mutex
    bool stopped = false;                    // guarded by mutex
    std::vector<std::thread> workers;
};

} // namespace platform
