// The process entry of the guestlist executable: runs the service, and when a failure ends it
// (the port cannot be bound, say), prints the failure's type, message and stack on standard
// error and exits with status 1.
#include "platform/exception.hpp"
#include "source/app.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <sys/resource.h>

namespace {

template <typename Failure>
std::string describe(const Failure& failure) {
    std::string text = platform::dynamicClassName(failure) + " thrown in " +
                       std::string(failure.sourceFileName()) + ":" +
                       std::to_string(failure.sourceLineNumber()) + ": " + failure.message() + "\n";
    if (failure.stackTrace()) {
        text += *failure.stackTrace() + "\n";
    }
    return text;
}

// Every connection waiting for its request holds a descriptor, and the usual soft limit of
// 1024 would let that many idle clients keep every later one out. The hard limit is as far as
// an unprivileged process may go; when it cannot be raised, the service runs with what it has.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int reportAndFail(const std::string& description) {
    std::fputs(description.c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace

int main() {
    raiseDescriptorLimit();
    // A log line on a pipe whose reader has gone, or the report of a failure on one, must fail
    // as a write and not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return app::main();
    } catch (const platform::Exception& failure) {
        return reportAndFail(describe(failure));
    } catch (const platform::Error& failure) {
        return reportAndFail(describe(failure));
    } catch (const std::exception& failure) {
        return reportAndFail(platform::dynamicClassName(failure) + ": " + failure.what() + "\n");
    } catch (...) {
        return reportAndFail("An unknown failure ended the service.\n");
    }
}
