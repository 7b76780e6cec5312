/*
 * Turns a raw socket address into text. AddressText checks the length against the family, copies
 * the address bytes out of the caller's structure and passes them to the IPv4 or the IPv6
 * formatter. AddressLiteral puts brackets round that result. An empty string is the one sign of an
 * unusable address, and AddressLiteral tests for it before it reads the family, so a null pointer
 * is not followed.
 */
#include "net/AddressText.h"

#include <cstring>

namespace quor {
namespace {

void AppendDecimal(std::string& text, unsigned value) {
    // Leading zeros are dropped but inner ones kept: 105 gives 1, then 10 % 10 = 0, then 5.
    if (value >= 100) text += static_cast<char>('0' + value / 100);
    if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
}

std::string IPv4Text(const unsigned char (&octets)[4]) {
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        AppendDecimal(text, octets[i]);
    }
    return text;
}

std::string IPv6Text(const unsigned char (&bytes)[16]) {
    unsigned groups[8];
    for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The longest run of zero groups, if two or more long.
    size_t runStart = 8, runLength = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && groups[end] == 0) ++end;
        // Strictly greater, so a later run of equal length does not displace the first.
        if (end - i > runLength) {
            runStart = i;
            runLength = end - i;
        }
        i = end;
    }
    if (runLength < 2) runStart = 8;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        if (i == runStart) {
            text += "::";
            // The loop's own ++i completes the step: a run of 5 from group 2 goes on at group 7.
            i += runLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // The last digit is written even when zero, so a lone zero group gives "0" and 0x0db8
            // gives "db8".
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            text += kHex[digit];
        }
    }
    return text;
}

}  // namespace

std::string AddressText(const sys::SockAddr* address, int length) {
    if (!address || length < static_cast<int>(sizeof(sys::SockAddr))) return {};
    if (address->sa_family == sys::kAfInet && length >= static_cast<int>(sizeof(sys::SockAddrIn))) {
        sys::SockAddrIn in;
        std::memcpy(&in, address, sizeof in);
        unsigned char octets[4];
        std::memcpy(octets, &in.sin_addr, sizeof octets);
        return IPv4Text(octets);
    }
    if (address->sa_family == sys::kAfInet6 &&
        length >= static_cast<int>(sizeof(sys::SockAddrIn6))) {
        sys::SockAddrIn6 in6;
        std::memcpy(&in6, address, sizeof in6);
        unsigned char bytes[16];
        std::memcpy(bytes, &in6.sin6_addr, sizeof bytes);
        return IPv6Text(bytes);
    }
    return {};
}

std::string AddressLiteral(const sys::SockAddr* address, int length) {
    const std::string text = AddressText(address, length);
    if (text.empty()) return {};
    return address->sa_family == sys::kAfInet6 ? "[IPv6:" + text + "]" : "[" + text + "]";
}

}  // namespace quor
