#include "source/app/group_commit.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <span>
#include <thread>
#include <vector>

namespace app::group_commit {
namespace {

struct Job {
    int thread = 0;
    int sequence = 0;
    int committedInBatch = -1;
};

TEST(GroupCommitTest, LoneJobIsCommittedOnTheSubmittingThread) {
    GroupCommit<Job> commits;
    Job job;
    std::vector<Job*> seen;
    std::thread::id committer;
    commits.submit(job, [&](std::span<Job* const> batch) noexcept {
        seen.assign(batch.begin(), batch.end());
        committer = std::this_thread::get_id();
    });
    EXPECT_EQ(seen, std::vector<Job*>{&job});
    EXPECT_EQ(committer, std::this_thread::get_id());
}

// Many threads submit at once: each job goes through exactly one batch, before its submit
// returns; batches never overlap; and one thread's jobs stay in the order it submitted them.
TEST(GroupCommitTest, ConcurrentJobsAreEachCommittedOnceInOrder) {
    constexpr int THREADS = 8;
    constexpr int JOBS_PER_THREAD = 200;
    GroupCommit<Job> commits;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    int batches = 0; // only touched inside the step, which never runs twice at once
    std::vector<std::vector<Job>> jobs(THREADS, std::vector<Job>(JOBS_PER_THREAD));
    // One element per thread; not vector<bool>, whose elements share words.
    std::vector<char> returnedEarly(THREADS, false);
    std::vector<int> lastCommittedSequence(THREADS, -1);
    bool outOfOrder = false;
    bool emptyBatch = false;

    auto step = [&](std::span<Job* const> batch) noexcept {
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        ++batches;
        emptyBatch = emptyBatch || batch.empty();
        for (Job* job : batch) {
            if (job->committedInBatch != -1 ||
                job->sequence <= lastCommittedSequence[job->thread]) {
                outOfOrder = true;
            }
            lastCommittedSequence[job->thread] = job->sequence;
            job->committedInBatch = batches;
        }
        running.fetch_sub(1);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < JOBS_PER_THREAD; ++i) {
                Job& job = jobs[t][i];
                job.thread = t;
                job.sequence = i;
                commits.submit(job, step);
                if (job.committedInBatch == -1) {
                    returnedEarly[t] = true;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_FALSE(returnedEarly[t]) << "thread " << t;
        EXPECT_EQ(lastCommittedSequence[t], JOBS_PER_THREAD - 1) << "thread " << t;
    }
    EXPECT_FALSE(emptyBatch);
}

} // namespace
} // namespace app::group_commit
