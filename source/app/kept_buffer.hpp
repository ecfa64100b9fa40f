// Buffers that a thread keeps between requests, so that the megabytes of a large party land on
// warm pages instead of fresh ones that the system must clear first; bounded, so that a huge
// party does not pin its memory for ever (see also returnLargeBlocksToTheSystem).
//
//     thread_local std::string threadText;
//     kept_buffer::BufferLoan text(threadText);
//     store::readWholeFile(path, text.get());
#pragma once

#include <cstddef>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// Makes the allocator give every block larger than MAX_KEPT_BUFFER_BYTES a mapping of its own,
// which goes back to the system when the block is freed. glibc otherwise raises that threshold
// each time such a block is freed, so the buffers of a later huge party would come from a
// thread's heap and stay resident for good once given back. Affects the whole process; the
// service calls it once, before it starts serving.
inline void returnLargeBlocksToTheSystem() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAX_KEPT_BUFFER_BYTES));
#endif
}

} // namespace app::kept_buffer
