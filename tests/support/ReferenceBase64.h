// A Base64 decoder written apart from the library's encoder, for checking
// its text: the standard alphabet, whole groups of four, padding only at the
// end, and canonical (the bits under the padding zero). Header-only, so that
// the fuzz targets use it without the rest of the test support.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::test {

// The bytes of `text` (no line breaks allowed); false on any character
// outside the alphabet, misplaced padding or a text that is not canonical.
inline bool DecodeBase64(std::string_view text, std::string& bytes) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<size_t>(k)];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return false;
        }
        const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                           uint32_t(v[3]);
        // Canonical text only: the bits under the padding are zero.
        if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) return false;
        bytes += static_cast<char>(n >> 16);
        if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) bytes += static_cast<char>(n & 0xFF);
    }
    return true;
}

}  // namespace quor::test
