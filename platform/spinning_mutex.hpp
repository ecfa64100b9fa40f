#pragma once

// A mutual-exclusion lock for critical sections of a few microseconds that several threads
// want at once: a thread that finds it taken tries again for a short while before it sleeps.
// Sleeping on a plain mutex costs a system call on each side and a context switch, which is
// more than such a section takes; under contention the waiting threads then spend more time
// being put to sleep and woken than the holder spends holding the lock. A holder that stays
// longer (a synced write, say) costs a waiter only the brief spin before it sleeps as usual.
//
// Meets the Lockable requirements, for std::lock_guard and std::unique_lock. Not recursive.

#include <mutex>

namespace platform {

class SpinningMutex {
public:
    /// How often `lock` tries again before it sleeps: some tens of microseconds at most.
    static constexpr int SPIN_ATTEMPTS = 1000;

    void lock() {
        for (int attempt = 0; attempt < SPIN_ATTEMPTS; ++attempt) {
            if (mutex.try_lock()) {
                return;
            }
            pause();
        }
        mutex.lock();
    }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

private:
    // Tells the processor that this is a wait loop: it yields the core's resources to a
    // sibling thread and spares the memory bus.
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::mutex mutex;
};

} // namespace platform
