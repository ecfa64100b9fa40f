#include "logvane/console.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logvane::console {

namespace {

// How a descriptor is written so that a reader or peer that has gone cannot raise SIGPIPE.
enum class Route : std::uint8_t {
    // Files, terminals, /dev/null: they cannot raise it; also pipes while SIGPIPE is ignored.
    write,
    send,
    writeWithSigpipeBlocked,
};

// The standard descriptors, whose routes are kept.
constexpr int KEPT_ROUTES = 3;
constexpr std::uint64_t ROUTE_BITS = 8;
constexpr std::uint64_t KEPT_FLAG = 1U << 7;

// Per descriptor: the second (of the coarse monotonic clock) in which its route was found,
// above ROUTE_BITS, then KEPT_FLAG and the route. Zero until first found.
std::atomic<std::uint64_t> keptRoutes[KEPT_ROUTES];

std::uint64_t currentSecond() {
    timespec now{};
    // The coarse clock is read without a system call.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint64_t>(now.tv_sec);
}

bool ignoresSigpipe() {
    struct sigaction action {};
    return sigaction(SIGPIPE, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_IGN;
}

Route findRoute(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        // The write itself reports what is wrong with the descriptor.
        return Route::write;
    }
    if (S_ISSOCK(status.st_mode)) {
        return Route::send;
    }
    if (!S_ISFIFO(status.st_mode) || ignoresSigpipe()) {
        return Route::write;
    }
    return Route::writeWithSigpipeBlocked;
}

Route routeFor(int descriptor, bool findAgain) {
    if (descriptor < 0 || descriptor >= KEPT_ROUTES) {
        return findRoute(descriptor);
    }
    std::uint64_t second = currentSecond();
    std::uint64_t kept = keptRoutes[descriptor].load(std::memory_order_relaxed);
    if (!findAgain && (kept & KEPT_FLAG) != 0 && kept >> ROUTE_BITS == second) {
        return static_cast<Route>(kept & (KEPT_FLAG - 1));
    }
    Route route = findRoute(descriptor);
    keptRoutes[descriptor].store(second << ROUTE_BITS | KEPT_FLAG |
                                     static_cast<std::uint64_t>(route),
                                 std::memory_order_relaxed);
    return route;
}

int writeAll(int descriptor, std::string_view bytes, Route route) {
    while (!bytes.empty()) {
        ssize_t written = route == Route::send
                              ? send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                              : write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // Not a failure the system names, but no progress either.
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// What other code left in the stream's buffer goes first, so that the order of writes holds.
int flushAndWriteAll(std::FILE* stream, int descriptor, std::string_view bytes, Route route) {
    if (__fpending(stream) != 0) {
        errno = 0;
        if (fflush_unlocked(stream) != 0) {
            return errno != 0 ? errno : EIO;
        }
    }
    return writeAll(descriptor, bytes, route);
}

int flushAndWriteAllWithSigpipeBlocked(std::FILE* stream, int descriptor, std::string_view bytes,
                                       Route route) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    // A SIGPIPE that was already waiting is the application's, not ours to take.
    bool alreadyPending = false;
    if (sigismember(&previous, SIGPIPE) == 1) {
        sigset_t pending;
        alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    int error = flushAndWriteAll(stream, descriptor, bytes, route);
    if (error == EPIPE && !alreadyPending) {
        timespec immediately{};
        while (sigtimedwait(&sigpipe, nullptr, &immediately) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

int writeLocked(std::FILE* stream, int descriptor, std::string_view bytes, Route route) {
    // Only a stdio write could raise SIGPIPE on a socket: the flush of what others left.
    if (route == Route::writeWithSigpipeBlocked ||
        (route == Route::send && __fpending(stream) != 0)) {
        return flushAndWriteAllWithSigpipeBlocked(stream, descriptor, bytes, route);
    }
    return flushAndWriteAll(stream, descriptor, bytes, route);
}

} // namespace

int writeWhole(std::FILE* stream, std::string_view bytes) {
    flockfile(stream);
    int descriptor = fileno(stream);
    Route route = routeFor(descriptor, false);
    int error = writeLocked(stream, descriptor, bytes, route);
    if (error == ENOTSOCK && route == Route::send) {
        // The socket was replaced within the second; nothing was written.
        error = writeLocked(stream, descriptor, bytes, routeFor(descriptor, true));
    }
    if (error != 0) {
        clearerr_unlocked(stream);
    }
    funlockfile(stream);
    return error;
}

} // namespace logvane::console
