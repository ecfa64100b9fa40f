/*
 * Wraps a pthread lock so that failures of the blocking and unlocking calls surface as
 * AssertError, while the try calls report them as false.
 */
#include "platform/rwlock.hpp"

#include "platform/exception.hpp"

#include <cstring>
#include <string>

namespace platform {

namespace {

// The calls fail only on misuse (a thread taking the lock twice, too many readers).
void checkResult(int result, const char* operation) {
    if (result != 0) {
        // pthread calls return the error number instead of setting errno, so the result itself is
        // what strerror needs.
        assertFailure(std::string(operation) + " failed: " + std::strerror(result));
    }
}

} // namespace

RwLock::RwLock() {
    pthread_rwlockattr_t attributes;
    checkResult(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // glibc lets readers pass waiting writers unless the kind is this non-recursive one.
    checkResult(
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
    // The result is kept until the attributes are destroyed, because checkResult may throw.
    int result = pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    checkResult(result, "pthread_rwlock_init");
}

RwLock::~RwLock() {
    pthread_rwlock_destroy(&lock_);
}

void RwLock::lock() {
    checkResult(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock");
}

bool RwLock::try_lock() {
    return pthread_rwlock_trywrlock(&lock_) == 0;
}

void RwLock::unlock() {
    // One pthread call releases both modes, so unlock_shared uses it too.
    checkResult(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock");
}

void RwLock::lock_shared() {
    checkResult(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock");
}

bool RwLock::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void RwLock::unlock_shared() {
    checkResult(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock");
}

} // namespace platform
