#pragma once

#include "logvane/writer.hpp"

namespace logvane::default_provider::writers {

// Writes each entry and its line feed to standard error for level values of 50 (ERROR) and
// above, to standard output otherwise, in one write under the stream's lock, and flushes at
// once. Entries of different threads therefore never interleave. A failed write or flush
// throws platform::IOException with the system's error text; nothing is retried.
class StdoutLogWriter : public writer::LogWriter {
public:
    void write(const logger::LogMessage& msg, std::string_view serializedMessage) override;
};

} // namespace logvane::default_provider::writers
