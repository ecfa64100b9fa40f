// Lets threads that each need the same slow step share it: every entry added to the store costs
// two syncs to disk, so entries that arrive while a write is under way are written together in
// the next one instead of queueing for one write each.
//
//     GroupCommit<PendingEntry> commits;
//     commits.submit(entry, [](std::span<PendingEntry* const> batch) noexcept { ... });
//
// The first thread to submit runs the step for its job; jobs submitted while it runs wait, and
// the first of them to wake runs the step for all of them. Jobs are handed to the step in the
// order they were submitted. Any thread may submit; the step runs on one submitter's thread at
// a time, never on two at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace app::group_commit {

template <typename Job>
class GroupCommit {
public:
    // Returns once `job` has been through `commitBatch`, which is called with `job` and the other
    // jobs waiting at that moment. The step must not throw, since the jobs of other threads
    // depend on its end: it records each job's outcome in the job itself. It runs without this
    // object's lock held.
    template <typename CommitBatch>
    void submit(Job& job, CommitBatch&& commitBatch) {
        static_assert(noexcept(commitBatch(std::span<Job* const>())),
                      "the step must record failures in its jobs instead of throwing");
        std::unique_lock guard(lock);
        waiting.push_back(&job);
        // Batches end in the order they start. A job queued while none runs goes into the next
        // one to start; a job queued during a batch goes into the one after it.
        std::uint64_t myBatch = completedBatches + (committing ? 2 : 1);
        batchDone.wait(guard, [&] { return completedBatches >= myBatch || !committing; });
        if (completedBatches >= myBatch) {
            return;
        }
        committing = true;
        std::vector<Job*> batch = std::move(waiting);
        waiting.clear();
        guard.unlock();

        commitBatch(std::span<Job* const>(batch));

        guard.lock();
        ++completedBatches;
        committing = false;
        batchDone.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable batchDone;
    // Guarded by `lock`: jobs not yet taken into a batch, whether a batch is being run, and how
    // many have ended.
    std::vector<Job*> waiting;
    bool committing = false;
    std::uint64_t completedBatches = 0;
};

} // namespace app::group_commit
