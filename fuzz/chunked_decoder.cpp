// The chunked transfer decoder, fed a coded body.
//
// Input: the coded bytes, first size line first.
//
// The same input is decoded with a reader's buffer of 8192 bytes and with small buffers of
// changing sizes. Besides the sanitizers: no read reports more than its buffer; both decodings
// end the same way (the end of the data, or the same error message); data decoded up to the
// end is the same and leaves the same bytes unread; data handed out before a failure agrees
// as far as both got; a decoder that has ended stays ended; over a stream that fails after the
// input instead of ending, the decoding ends the same or fails with the stream's error.

#include "fuzz/harness.hpp"
#include "streams/types/chunked.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using streams::types::chunked::chunkedEncodingInputStreamFor;

struct Decoding {
    bool ended = false;
    std::string errorMessage;
    std::string data;
    std::string unread;
};

// Buffer sizes that cut chunks, their line breaks and size lines at every kind of place.
constexpr std::array<std::size_t, 6> SMALL_BUFFER_SIZES{1, 2, 3, 5, 8, 13};

template <typename NextSize>
Decoding decode(std::string_view coded, NextSize nextSize,
                fuzz::Ending ending = fuzz::Ending::CLOSED) {
    fuzz::ScriptedInputStream wire = fuzz::piecesOf(coded, coded.size(), ending);
    auto decoder = chunkedEncodingInputStreamFor(&wire);
    Decoding decoding;
    std::vector<std::uint8_t> buffer;
    while (true) {
        buffer.assign(nextSize(), 0xAA);
        auto read = decoder.readFromStream(std::span(buffer));
        if (read.hasError()) {
            decoding.errorMessage = read.error().message;
            return decoding;
        }
        fuzz::expect(read.count() <= buffer.size(), "a read reports at most its buffer");
        if (read.count() == 0) {
            break;
        }
        decoding.data.append(buffer.begin(), buffer.begin() + read.count());
    }
    decoding.ended = true;
    std::array<std::uint8_t, 16> after{};
    auto again = decoder.readFromStream(std::span(after));
    fuzz::expect(!again.hasError() && again.count() == 0, "an ended decoder stays ended");
    decoding.unread = wire.unread();
    return decoding;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view coded = fuzz::inputText(data, size);
    Decoding large = decode(coded, [] { return std::size_t{8192}; });
    std::size_t turn = 0;
    Decoding small =
        decode(coded, [&turn] { return SMALL_BUFFER_SIZES[turn++ % SMALL_BUFFER_SIZES.size()]; });
    Decoding failed = decode(
        coded, [] { return std::size_t{8192}; }, fuzz::Ending::FAILED);
    fuzz::expect((failed.ended == large.ended && failed.errorMessage == large.errorMessage &&
                  failed.data == large.data && failed.unread == large.unread) ||
                     (!failed.ended && failed.errorMessage == fuzz::CONNECTION_FAILURE.message),
                 "a failing stream decodes the same or fails with its own error");
    fuzz::expect(large.ended == small.ended, "both decodings end the same way");
    if (large.ended) {
        fuzz::expect(large.data == small.data, "the data does not depend on the buffer size");
        fuzz::expect(large.unread == small.unread, "the same bytes stay unread after the end");
    } else {
        fuzz::expect(large.errorMessage == small.errorMessage,
                     "both decodings fail with the same message");
        std::size_t common = std::min(large.data.size(), small.data.size());
        fuzz::expect(large.data.compare(0, common, small.data, 0, common) == 0,
                     "data handed out before a failure agrees");
    }
    return 0;
}
