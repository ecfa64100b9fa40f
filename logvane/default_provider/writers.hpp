#pragma once

#include "logvane/writer.hpp"

namespace logvane::default_provider::writers {

// Writes each entry and its line feed to standard error for level values of 50 (ERROR) and
// above, to standard output otherwise, in one write under the stream's lock, straight to the
// descriptor, so that nothing is left to flush (see logvane/console.hpp). Entries of different
// threads therefore never interleave. A failed write, a broken pipe included, throws
// platform::IOException with the system's error text and raises no SIGPIPE; nothing is
// retried.
class StdoutLogWriter : public writer::LogWriter {
public:
    void write(const logger::LogMessage& msg, std::string_view serializedMessage) override;
};

} // namespace logvane::default_provider::writers
