/*
 * Builds tagged peer addresses and turns them into text. Each factory starts from a default
 * `ClientAddress` and sets only the tag and its own part, so the defaulted equality, which
 * compares every part, sees equal leftovers. `toString` follows the tag: both IP kinds share one
 * formatter, which appends the port through `writeUIntToBuffer`.
 */
#include "korvo_http_primitives/address.hpp"

#include "platform/exception.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <utility>

namespace korvo_http_primitives::address {
namespace {

/// The longest IPv6 text (eight full groups and seven colons, 39 characters), a ":" and five
/// port digits.
constexpr std::size_t ADDRESS_TEXT_CAPACITY = 45;

std::string internetAddressText(int family, const void* bytes, std::uint16_t port) {
    std::array<char, ADDRESS_TEXT_CAPACITY> buffer{};
    // `inet_ntop` also needs room for a terminating zero: at most 39 + 1 characters, within the
    // 45.
    if (inet_ntop(family, bytes, buffer.data(), buffer.size()) == nullptr) {
        throw platform::Exception("Failed to serialize address.");
    }
    std::uint64_t idx = std::strlen(buffer.data());
    // The colon overwrites the terminating zero, so the result is built from `idx` as an explicit
    // length.
    buffer[idx++] = ':';
    writeUIntToBuffer(port, buffer, idx);
    return std::string(buffer.data(), idx);
}

} // namespace

ClientAddress ClientAddress::ofIPv4(IPv4InternetAddress addr) {
    ClientAddress address;
    address.type = ClientAddressType::IPV4;
    address.ipv4InternetAddress = addr;
    return address;
}

ClientAddress ClientAddress::ofIPv6(IPv6InternetAddress addr) {
    ClientAddress address;
    address.type = ClientAddressType::IPV6;
    address.ipv6InternetAddress = addr;
    return address;
}

ClientAddress ClientAddress::ofUnixSocket(UnixSocketAddress addr) {
    ClientAddress address;
    address.type = ClientAddressType::UNIX_SOCKET;
    address.unixSocketAddress = std::move(addr);
    return address;
}

ClientAddress ClientAddress::unknown() {
    ClientAddress address;
    address.type = ClientAddressType::UNKNOWN;
    return address;
}

std::string ClientAddress::toString() const {
    switch (type) {
    case ClientAddressType::IPV4:
        return internetAddressText(AF_INET, ipv4InternetAddress.bytes.data(),
                                   ipv4InternetAddress.port);
    case ClientAddressType::IPV6:
        return internetAddressText(AF_INET6, ipv6InternetAddress.bytes.data(),
                                   ipv6InternetAddress.port);
    case ClientAddressType::UNIX_SOCKET:
        return unixSocketAddress.path;
    case ClientAddressType::UNKNOWN:
        break;
    }
    return "Unknown Address";
}

void writeUIntToBuffer(std::uint32_t value, std::span<char> buffer, std::uint64_t& idx) {
    std::uint64_t start = idx;
    // Digits come out lowest first: 443 is written as "344", then reversed in place. Testing after
    // the first pass makes 0 produce one digit.
    do {
        if (idx >= buffer.size()) {
            // Digits already written stay in the buffer unreversed, and `idx` stays advanced.
            throw platform::RangeError();
        }
        buffer[idx++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::reverse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                 buffer.begin() + static_cast<std::ptrdiff_t>(idx));
}

} // namespace korvo_http_primitives::address
