// The text of a socket address: dotted IPv4, canonical IPv6 (RFC 5952), and
// the address literals of EHLO.
#include "net/AddressText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quor {
namespace {

// Each case is laid out by hand as the bytes a socket call would deliver, so the expected texts
// rest on no system conversion routine. The same storage is then read with its exact length and
// with one byte less.
TEST(AddressTextTest, IPv4AndCanonicalIPv6) {
    struct Case {
        std::vector<unsigned> groups;  // 4 octets or 8 groups of 16 bits
        const char* text;
        // Null where a case is about the shortening of zero runs alone; the literal is then not
        // compared.
        const char* literal;
    };
    const Case cases[] = {
        {{192, 0, 2, 7}, "192.0.2.7", "[192.0.2.7]"},
        {{10, 0, 100, 255}, "10.0.100.255", "[10.0.100.255]"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1", "[IPv6:::1]"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::", "[IPv6:::]"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1", "[IPv6:2001:db8::1]"},
        // One zero group stays; of two equal runs the first is shortened;
        // the longest run wins; lower-case hex without leading zeros.
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1", nullptr},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1", nullptr},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3", nullptr},
        {{0xFE80, 0, 0, 0, 0x0ABC, 0xDEF0, 0, 0}, "fe80::abc:def0:0:0", nullptr},
        {{0x2001, 0xdb8, 1, 2, 3, 4, 5, 0}, "2001:db8:1:2:3:4:5:0", nullptr},
        {{0, 0, 1, 2, 3, 4, 5, 6}, "::1:2:3:4:5:6", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sys::SockAddrStorage storage{};
        int length = 0;
        // The number of groups picks the family: four octets make an IPv4 address, and the other
        // cases hold eight groups.
        if (c.groups.size() == 4) {
            sys::SockAddrIn in{};
            in.sin_family = static_cast<decltype(in.sin_family)>(sys::kAfInet);
            unsigned char octets[4];
            // Copied octet by octet, so the address lies in network order whatever the byte order
            // of the host.
            for (size_t i = 0; i < 4; ++i) octets[i] = static_cast<unsigned char>(c.groups[i]);
            std::memcpy(&in.sin_addr, octets, 4);
            std::memcpy(&storage, &in, sizeof in);
            length = sizeof in;
        } else {
            sys::SockAddrIn6 in6{};
            in6.sin6_family = static_cast<decltype(in6.sin6_family)>(sys::kAfInet6);
            unsigned char bytes[16];
            for (size_t i = 0; i < 8; ++i) {
                // High byte first: 0x2001 becomes 0x20, 0x01 and 0x0abc becomes 0x0a, 0xbc, which
                // must print as "abc" without its leading zero.
                bytes[2 * i] = static_cast<unsigned char>(c.groups[i] >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(c.groups[i] & 0xFF);
            }
            std::memcpy(&in6.sin6_addr, bytes, 16);
            std::memcpy(&storage, &in6, sizeof in6);
            length = sizeof in6;
        }
        const auto* address = reinterpret_cast<const sys::SockAddr*>(&storage);
        EXPECT_EQ(AddressText(address, length), c.text);
        if (c.literal) {
            EXPECT_EQ(AddressLiteral(address, length), c.literal);
        }
        // The length has to cover the whole structure of the family. One byte less gives an empty
        // text, even though the bytes of the address are all there in the storage.
        EXPECT_EQ(AddressText(address, length - 1), "") << "too short for its family";
    }
    sys::SockAddrStorage other{};
    // The length is ample here, so the empty literal comes from the family alone, which is neither
    // IPv4 nor IPv6.
    other.ss_family = 1;  // AF_UNIX
    EXPECT_EQ(AddressLiteral(reinterpret_cast<const sys::SockAddr*>(&other), sizeof other), "");
}

}  // namespace
}  // namespace quor
