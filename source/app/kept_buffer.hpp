// Buffers that a thread keeps between requests, so that the megabytes of a large party land on
// warm pages instead of fresh ones that the system must clear first; bounded, so that a huge
// party does not pin its memory for ever.
//
//     thread_local std::string threadText;
//     kept_buffer::BufferLoan text(threadText);
//     store::readWholeFile(path, text.get());
#pragma once

#include <cstddef>
#include <string>

namespace app::kept_buffer {

// The most bytes a thread keeps for any one of its buffers: room for a party of some ten
// thousand entries.
inline constexpr std::size_t MAX_KEPT_BUFFER_BYTES = 2 * 1024 * 1024;

// Lends a thread's buffer for one use; when that use has made it grow past
// MAX_KEPT_BUFFER_BYTES, its memory is given back at the end of the loan, on every way out.
class BufferLoan {
public:
    explicit BufferLoan(std::string& buffer)
        : buffer(buffer) {}
    BufferLoan(const BufferLoan&) = delete;
    BufferLoan& operator=(const BufferLoan&) = delete;
    ~BufferLoan() {
        if (buffer.capacity() > MAX_KEPT_BUFFER_BYTES) {
            std::string().swap(buffer);
        }
    }

    std::string& get() { return buffer; }

private:
    std::string& buffer;
};

} // namespace app::kept_buffer
