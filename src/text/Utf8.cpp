#include "text/Utf8.h"

namespace quor {

std::string Utf16ToUtf8(std::basic_string_view<wchar16> text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c < 0xE000) {
            const bool paired = c < 0xDC00 && i + 1 < text.size() &&
                                static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
                                static_cast<char16_t>(text[i + 1]) < 0xE000;
            if (paired) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00u);
            } else {
                c = 0xFFFD;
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
}

std::basic_string<wchar16> Utf8ToUtf16(std::string_view bytes) {
    std::basic_string<wchar16> out;
    out.reserve(bytes.size());
    const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char lead = at(i);
        size_t length = 1;
        char32_t c = lead;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0Fu;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07u;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else if (lead >= 0x80) {
            length = 0;  // a continuation byte or a lead byte that never starts one
        }
        size_t taken = 1;
        for (; taken < length; ++taken) {
            if (i + taken >= bytes.size()) break;
            const unsigned char next = at(i + taken);
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (length == 0 || taken < length) c = 0xFFFD;
        i += taken;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar16>(0xD800 + (c >> 10));
            out += static_cast<wchar16>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar16>(c);
        }
    }
    return out;
}

}  // namespace quor
