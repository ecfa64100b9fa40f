#include "platform/task_pool.hpp"

#include <utility>

namespace platform {

TaskPool::TaskPool(std::uint64_t workerCount) {
    workers.reserve(workerCount);
    try {
        for (std::uint64_t i = 0; i < workerCount; ++i) {
            workers.emplace_back([this] { runWorker(); });
        }
    } catch (...) {
        stop();
        for (auto& worker : workers) {
            worker.join();
        }
        throw;
    }
}

TaskPool::~TaskPool() {
    stop();
    for (auto& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void TaskPool::queueTask(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        if (stopped) {
            return;
        }
        tasks.push_back(std::move(task));
    }
    taskAvailable.notify_one();
}

void TaskPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex);
        stopped = true;
        dropped.swap(tasks);
    }
    taskAvailable.notify_all();
    // The dropped tasks are destroyed here, outside the lock: their captures run arbitrary
    // destructors (the server's close sockets), which must not run under the pool's lock.
}

void TaskPool::runWorker() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            taskAvailable.wait(lock, [this] { return stopped || !tasks.empty(); });
            if (stopped) {
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Dropped without a report: the task's owner logs what it needs to, and the worker
            // must live on for the next task. This also catches the error kind, which is not a
            // std::exception.
        }
    }
}

} // namespace platform
