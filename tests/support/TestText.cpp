#include "TestText.h"

#include <cstdint>

namespace quor::test {

std::string Utf8(tstring_view text) {
#if QUOR_WIDE
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
#else
    return std::string(text);
#endif
}

tstring T(std::string_view utf8) {
#if QUOR_WIDE
    tstring out;
    for (size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        uint32_t c = b;
        size_t extra = 0;
        if (b >= 0xF0) { c = b & 0x07u; extra = 3; }
        else if (b >= 0xE0) { c = b & 0x0Fu; extra = 2; }
        else if (b >= 0xC0) { c = b & 0x1Fu; extra = 1; }
        ++i;
        for (size_t k = 0; k < extra && i < utf8.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<tchar>(0xD800 + (c >> 10));
            out += static_cast<tchar>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<tchar>(c);
        }
    }
    return out;
#else
    return tstring(utf8);
#endif
}

}  // namespace quor::test
