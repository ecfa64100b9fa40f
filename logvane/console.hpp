#pragma once

// Whole writes to standard output and standard error, for log entries and the reports of
// failed ones.
//
// An entry goes to the stream's descriptor in one system call where the system takes it at
// once (looping over short writes otherwise), under the stream's own lock and after whatever the
// stream's buffer still held, so that entries of different threads never interleave, with one
// another or with other writes through the stream, and nothing is left to flush. A failure,
// a broken pipe included, is returned as the system's error number and never raises SIGPIPE:
// a socket is written with MSG_NOSIGNAL, and a pipe or FIFO with SIGPIPE blocked in the
// calling thread for the duration of the write (a signal that the write raises is taken back),
// unless the process ignores SIGPIPE anyway. The application's signal handling is left as it
// was.
//
// Finding out what a descriptor is costs a system call, as much as the write itself, so each
// stream's answer is kept and checked again once a second: a descriptor replaced by a pipe
// (dup2) is written as before for up to a second. A process that replaces its standard streams
// while it logs, and cannot afford that, ignores SIGPIPE.

#include <cstdio>
#include <string_view>

namespace logvane::console {

// 0 when all of `bytes` reached `stream`'s descriptor, else the system's error number. The
// stream's error flag is cleared again, so that the next entry is tried afresh.
int writeWhole(std::FILE* stream, std::string_view bytes);

} // namespace logvane::console
