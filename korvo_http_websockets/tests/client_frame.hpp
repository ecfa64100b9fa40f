#pragma once

// A frame as a client sends it, for the tests and the benchmark client: masked (with a fixed
// key), with the length in its shortest form. Header-only and free of the test framework, so
// that a program of its own can use it too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo_http_websockets::testing {

inline std::string clientFrame(std::uint8_t opcode, std::string_view payload,
                               bool finalFragment = true) {
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string wire;
    wire += static_cast<char>(finalFragment ? opcode | 0x80 : opcode);
    if (payload.size() < 126) {
        wire += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        wire += static_cast<char>(0x80 | 126);
        wire += static_cast<char>(payload.size() >> 8);
        wire += static_cast<char>(payload.size() & 0xFF);
    } else {
        wire += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            wire += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
        }
    }
    wire.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        wire += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return wire;
}

} // namespace korvo_http_websockets::testing
