#pragma once

// A reader-writer lock that prefers writers: while a writer waits, new readers wait behind it,
// so a steady stream of readers cannot starve a writer (glibc's std::shared_mutex prefers
// readers). Not recursive: a thread that holds it must not take it again.
//
// Meets the Lockable and SharedLockable requirements, for std::unique_lock and
// std::shared_lock.

#include <pthread.h>

namespace platform {

class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    // Fails while a writer holds the lock or waits for it.
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

} // namespace platform
