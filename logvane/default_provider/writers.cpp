#include "logvane/default_provider/writers.hpp"

#include "platform/exception.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace logvane::default_provider::writers {

namespace {

constexpr std::int32_t FIRST_STANDARD_ERROR_LEVEL = 50;

[[noreturn]] void throwStreamFailure(std::FILE* stream, int error) {
    // The stream stays usable for the next entry; this one is not retried.
    std::clearerr(stream);
    throw platform::IOException(std::strerror(error != 0 ? error : EIO));
}

} // namespace

void StdoutLogWriter::write(const logger::LogMessage& msg, std::string_view serializedMessage) {
    std::FILE* stream = msg.level.value >= FIRST_STANDARD_ERROR_LEVEL ? stderr : stdout;
    // Entry and line feed in one fwrite, which holds the stream's lock for the whole call; on
    // the unbuffered standard error it is also one system call.
    thread_local std::string entry;
    entry.assign(serializedMessage);
    entry += '\n';
    errno = 0;
    if (std::fwrite(entry.data(), 1, entry.size(), stream) != entry.size()) {
        throwStreamFailure(stream, errno);
    }
    if (std::fflush(stream) != 0) {
        throwStreamFailure(stream, errno);
    }
}

} // namespace logvane::default_provider::writers
