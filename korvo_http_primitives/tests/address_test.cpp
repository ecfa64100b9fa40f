/*
 * Checks how client addresses print, what the factories leave in the parts they do not use, and
 * how the digit writer moves through a caller's buffer. The table tests trace each row by its
 * expected text, so a failure names its row.
 */
#include "korvo_http_primitives/address.hpp"
#include "platform/exception.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace korvo_http_primitives::address;

TEST(AddressTest, PrintsEachKindOfAddress) {
    IPv6InternetAddress loopback6;
    // The other fifteen bytes stay at zero, and that run is expected to shrink to "::".
    loopback6.bytes[15] = 1;
    loopback6.port = 8080;
    // Eight groups of four hex digits and seven colons make 39 characters; ":65535" brings the
    // text to 45.
    IPv6InternetAddress full6{{0x20, 0x01, 0x1d, 0xb8, 0xff, 0xff, 0xab, 0xcd, 0x12, 0x34, 0x56,
                               0x78, 0x9a, 0xbc, 0xde, 0xf0},
                              65535};
    // Ten zero bytes and two of 0xff mark an IPv4-mapped address, whose last four bytes are
    // expected in dotted decimal.
    IPv6InternetAddress mapped6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, 80};

    struct Case {
        ClientAddress address;
        std::string text;
    };
    const Case cases[] = {
        {ClientAddress::unknown(), "Unknown Address"},
        {ClientAddress::ofIPv4({{127, 0, 0, 1}, 443}), "127.0.0.1:443"},
        {ClientAddress::ofIPv4({{255, 255, 255, 255}, 65535}), "255.255.255.255:65535"},
        {ClientAddress::ofIPv4({{10, 0, 0, 7}, 0}), "10.0.0.7:0"},
        {ClientAddress::ofIPv6(loopback6), "::1:8080"},
        // The longest text: eight full groups and a five-digit port fill the whole buffer.
        {ClientAddress::ofIPv6(full6), "2001:1db8:ffff:abcd:1234:5678:9abc:def0:65535"},
        {ClientAddress::ofIPv6(mapped6), "::ffff:192.168.1.2:80"},
        {ClientAddress::ofUnixSocket({"/run/app.sock"}), "/run/app.sock"},
        {ClientAddress::ofUnixSocket({""}), ""},
        // Every field at zero, as no factory makes it.
        {ClientAddress{}, "0.0.0.0:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.address.toString(), c.text);
    }
}

TEST(AddressTest, FactoriesLeaveTheOtherPartsAtZero) {
    ClientAddress v4 = ClientAddress::ofIPv4({{1, 2, 3, 4}, 5});
    EXPECT_EQ(v4.type, ClientAddressType::IPV4);
    EXPECT_EQ(v4.ipv6InternetAddress, IPv6InternetAddress{});
    EXPECT_EQ(v4.unixSocketAddress, UnixSocketAddress{});

    ClientAddress unix = ClientAddress::ofUnixSocket({"/s"});
    EXPECT_EQ(unix.type, ClientAddressType::UNIX_SOCKET);
    EXPECT_EQ(unix.ipv4InternetAddress, IPv4InternetAddress{});

    ClientAddress unknown = ClientAddress::unknown();
    EXPECT_EQ(unknown.type, ClientAddressType::UNKNOWN);
    // Pins the number behind the enumerator, so reordering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(unknown.type), 3);
    EXPECT_EQ(unknown.ipv4InternetAddress, IPv4InternetAddress{});
}

TEST(AddressTest, WriteUIntToBufferAppendsDigitsAtTheIndex) {
    struct Case {
        std::uint32_t value;
        std::uint64_t start;
        std::string filled;
    };
    // Zero must still print one digit, and the largest 32-bit value needs ten. The row that starts
    // at 3 shows that the text before the index survives.
    const Case cases[] = {
        {0, 0, "0"},          {7, 0, "7"}, {10, 0, "10"}, {4294967295u, 0, "4294967295"},
        {8080, 3, "...8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filled);
        std::array<char, 12> buffer;
        // The dots reveal a write outside the number. The longest row ends at index 10, so reading
        // `buffer[idx]` afterwards stays within the twelve characters.
        buffer.fill('.');
        std::uint64_t idx = c.start;
        writeUIntToBuffer(c.value, buffer, idx);
        EXPECT_EQ(idx, c.filled.size());
        EXPECT_EQ(std::string(buffer.data(), idx), c.filled);
        EXPECT_EQ(buffer[idx], '.');
    }
}

TEST(AddressTest, WriteUIntToBufferRefusesToRunPastTheEnd) {
    std::array<char, 4> buffer{};
    std::uint64_t idx = 1;
    // Four digits from index 1 would need positions 1 to 4, but the last one is 3.
    EXPECT_THROW(writeUIntToBuffer(1234, buffer, idx), platform::RangeError);
    // Set anew, so the second check does not depend on where the failed write left the index. At 4
    // there is no room even for the single digit of zero.
    idx = 4;
    EXPECT_THROW(writeUIntToBuffer(0, buffer, idx), platform::RangeError);
}

} // namespace
