#pragma once

// The peer of a connection: an IPv4 or IPv6 address with its port, a Unix socket path, or
// unknown.
//
//     ClientAddress::ofIPv4({{127, 0, 0, 1}, 443}).toString();   // "127.0.0.1:443"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace korvo_http_primitives::address {

enum class ClientAddressType : std::int32_t {
    IPV4 = 0,
    IPV6 = 1,
    UNIX_SOCKET = 2,
    UNKNOWN = 3,
};

struct IPv4InternetAddress {
    /// In network order: the first byte is the first number of the dotted form.
    std::array<std::uint8_t, 4> bytes{};
    /// The port as a plain number, not in network order.
    std::uint16_t port = 0;

    friend bool operator==(const IPv4InternetAddress&, const IPv4InternetAddress&) = default;
};

struct IPv6InternetAddress {
    /// In network order.
    std::array<std::uint8_t, 16> bytes{};
    /// The port as a plain number, not in network order.
    std::uint16_t port = 0;

    friend bool operator==(const IPv6InternetAddress&, const IPv6InternetAddress&) = default;
};

struct UnixSocketAddress {
    /// As the operating system reports it; empty for an unnamed socket.
    std::string path;

    friend bool operator==(const UnixSocketAddress&, const UnixSocketAddress&) = default;
};

/// A connection's peer. All parts are always present; `type` says which one counts, and the
/// factories leave the others at zero. A value-initialised address therefore reads as IPv4
/// 0.0.0.0 port 0; use `unknown()` for "no address". A plain value.
struct ClientAddress {
    ClientAddressType type = ClientAddressType::IPV4;
    IPv4InternetAddress ipv4InternetAddress;
    IPv6InternetAddress ipv6InternetAddress;
    UnixSocketAddress unixSocketAddress;

    static ClientAddress ofIPv4(IPv4InternetAddress addr);
    static ClientAddress ofIPv6(IPv6InternetAddress addr);
    static ClientAddress ofUnixSocket(UnixSocketAddress addr);
    static ClientAddress unknown();

    /// "127.0.0.1:443", "::1:8080" (compressed lower-case hexadecimal, no brackets), the Unix
    /// socket's path, or "Unknown Address". Throws `platform::Exception` "Failed to serialize
    /// address." when the system cannot convert the address bytes.
    std::string toString() const;

    friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

/// Writes the decimal digits of `value` into `buffer` from `idx` on, and leaves `idx` just past
/// the last digit; 0 writes "0". At most 10 digits; a digit that would fall past the end of
/// `buffer` is a `platform::RangeError`.
void writeUIntToBuffer(std::uint32_t value, std::span<char> buffer, std::uint64_t& idx);

} // namespace korvo_http_primitives::address
