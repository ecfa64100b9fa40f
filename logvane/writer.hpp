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

// The text of an entry passes from the serializer through the writers and is then dropped, once
// per record. So that it is not allocated afresh for every record, a serializer may start its
// text from takeTextBuffer() (empty, with the capacity that the thread's last entry left), and
// SerializingLogHandler hands each text back through recycleTextBuffer once every writer has
// it. Both work per thread and never fail.
std::string takeTextBuffer();
void recycleTextBuffer(std::string&& text);

} // namespace logvane::writer
