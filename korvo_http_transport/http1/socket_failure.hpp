#pragma once

// The failure of a system call on a socket or on the epoll instance, for the accept loop's
// modules.

#include "platform/exception.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace korvo_http_transport::http1::socket_failure {

/// Throws `platform::Exception` with `what`, ": " and the text of the current `errno`.
[[noreturn]] inline void throwSocketFailure(std::string_view what) {
    int error = errno;
    char text[256];
    // GNU strerror_r: the text may or may not be written into the buffer.
    throw platform::Exception(std::string(what) + ": " + strerror_r(error, text, sizeof(text)));
}

} // namespace korvo_http_transport::http1::socket_failure
