#include "logvane/default_provider/writers.hpp"

#include "logvane/console.hpp"
#include "platform/exception.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace logvane::default_provider::writers {

namespace {

constexpr std::int32_t FIRST_STANDARD_ERROR_LEVEL = 50;
// Entries up to this length, line feed included, are put together on the stack.
constexpr std::size_t STACK_ENTRY_CAPACITY = 1024;

} // namespace

void StdoutLogWriter::write(const logger::LogMessage& msg, std::string_view serializedMessage) {
    std::FILE* stream = msg.level.value >= FIRST_STANDARD_ERROR_LEVEL ? stderr : stdout;
    // Entry and line feed leave in one write, so no other entry can come between them.
    char stackEntry[STACK_ENTRY_CAPACITY];
    std::string heapEntry;
    std::string_view entry;
    if (serializedMessage.size() < STACK_ENTRY_CAPACITY) {
        std::memcpy(stackEntry, serializedMessage.data(), serializedMessage.size());
        stackEntry[serializedMessage.size()] = '\n';
        entry = std::string_view(stackEntry, serializedMessage.size() + 1);
    } else {
        heapEntry.reserve(serializedMessage.size() + 1);
        heapEntry.assign(serializedMessage);
        heapEntry += '\n';
        entry = heapEntry;
    }
    // Nothing is retried; the stream stays usable for the next entry.
    if (int error = console::writeWhole(stream, entry); error != 0) {
        throw platform::IOException(std::strerror(error));
    }
}

} // namespace logvane::default_provider::writers
