#pragma once

// Captures what the process writes to standard output or standard error: the stream's file
// descriptor points at a temporary file while the object lives.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace logvane_test {

class CapturedStream {
public:
    explicit CapturedStream(std::FILE* stream)
        : stream_(stream)
        , file_(std::tmpfile()) {
        if (file_ == nullptr) {
            throw std::runtime_error("no temporary file");
        }
        std::fflush(stream_);
        saved_ = dup(fileno(stream_));
        dup2(fileno(file_), fileno(stream_));
    }

    ~CapturedStream() {
        std::fflush(stream_);
        dup2(saved_, fileno(stream_));
        close(saved_);
        std::fclose(file_);
    }

    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    // Everything written so far.
    std::string text() {
        std::fflush(stream_);
        std::string captured;
        char buffer[4096];
        for (off_t offset = 0;;) {
            ssize_t count = pread(fileno(file_), buffer, sizeof buffer, offset);
            if (count <= 0) {
                break;
            }
            captured.append(buffer, static_cast<std::size_t>(count));
            offset += count;
        }
        return captured;
    }

private:
    std::FILE* stream_;
    std::FILE* file_;
    int saved_ = -1;
};

struct Output {
    std::string standardOutput;
    std::string standardError;
};

// What `action` writes to both streams. Test expectations belong after the call: a failure
// reported while the streams are captured would end up in the capture.
template <class Action>
Output captureOutput(Action&& action) {
    Output output;
    CapturedStream standardOutput(stdout);
    CapturedStream standardError(stderr);
    action();
    output.standardOutput = standardOutput.text();
    output.standardError = standardError.text();
    return output;
}

} // namespace logvane_test
