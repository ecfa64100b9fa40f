#pragma once

// The two steps behind SerializingLogHandler: a serializer turns a record into the text of one
// entry, a writer delivers that text. Both are shared between threads and called concurrently.

#include "logvane/logger.hpp"

#include <string>
#include <string_view>

namespace logvane::writer {

class LogSerializer {
public:
    virtual ~LogSerializer() = default;
    // The entry, without a final line feed.
    virtual std::string serialize(const logger::LogMessage& msg) = 0;
};

class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void write(const logger::LogMessage& msg, std::string_view serializedMessage) = 0;
};

} // namespace logvane::writer
