// UTF-8 and UTF-16, header-only: the Linux stand-ins, quor-send, the test
// support and the end-to-end host share it, and the programs among them link
// nothing of the library.
//
// Ill-formed input never stops a conversion: each maximal ill-formed
// subsequence of UTF-8 (Unicode's "maximal subpart" rule) and each unpaired
// surrogate of UTF-16 becomes one replacement character, and the caller can
// ask whether any was replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::utf {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Writes `c` as one to four UTF-8 bytes through put(char).
template <class Put>
void EncodeUtf8(char32_t c, Put&& put) {
    if (c < 0x80) {
        put(static_cast<char>(c));
    } else if (c < 0x800) {
        put(static_cast<char>(0xC0 | (c >> 6)));
        put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        put(static_cast<char>(0xE0 | (c >> 12)));
        put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (c >> 18)));
        put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Writes `c` as one UTF-16 unit or a surrogate pair through put(char16_t).
template <class Put>
void EncodeUtf16(char32_t c, Put&& put) {
    if (c < 0x10000) {
        put(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        put(static_cast<char16_t>(0xD800 + (c >> 10)));
        put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Calls take(char32_t) for each code point of UTF-16 text in units of any
// 16-bit type; an unpaired surrogate gives `replacement` and sets *replaced.
template <class Unit, class Take>
void DecodeUtf16(std::basic_string_view<Unit> text, char32_t replacement, bool* replaced,
                 Take&& take) {
    static_assert(sizeof(Unit) == 2, "UTF-16 comes in 16-bit units");
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xE000) {
            const char32_t next = i + 1 < text.size() ? static_cast<uint16_t>(text[i + 1]) : 0;
            if (c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                c = replacement;
                if (replaced) *replaced = true;
            }
        }
        take(c);
    }
}

// Calls take(char32_t) for each code point of UTF-8 text; each maximal
// ill-formed subsequence gives `replacement` and sets *replaced. Overlong
// forms, surrogates and values above U+10FFFF are ill-formed.
template <class Take>
void DecodeUtf8(std::string_view text, char32_t replacement, bool* replaced, Take&& take) {
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i++);
        if (lead < 0x80) {
            take(char32_t{lead});
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        char32_t c = 0;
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
        }
        bool wellFormed = length > 0;
        for (size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char next = i < text.size() ? byte(i) : 0;
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                wellFormed = false;  // the valid prefix so far is the ill-formed subsequence
            } else {
                c = (c << 6) | (next & 0x3Fu);
                ++i;
            }
        }
        if (!wellFormed) {
            c = replacement;
            if (replaced) *replaced = true;
        }
        take(c);
    }
}

// UTF-16 (any 16-bit unit type; name it when passing a string:
// Utf16ToUtf8<wchar_t>(text)) to UTF-8.
template <class Unit>
std::string Utf16ToUtf8(std::basic_string_view<Unit> text,
                        char32_t replacement = kReplacementCharacter, bool* replaced = nullptr) {
    if (replaced) *replaced = false;
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char c) { out += c; };
    DecodeUtf16(text, replacement, replaced, [&put](char32_t c) { EncodeUtf8(c, put); });
    return out;
}

// UTF-8 to UTF-16 in units of `Unit` (char16_t, or wchar_t on Windows).
template <class Unit = char16_t>
std::basic_string<Unit> Utf8ToUtf16(std::string_view text,
                                    char32_t replacement = kReplacementCharacter,
                                    bool* replaced = nullptr) {
    static_assert(sizeof(Unit) == 2, "UTF-16 comes in 16-bit units");
    if (replaced) *replaced = false;
    std::basic_string<Unit> out;
    out.reserve(text.size());
    const auto put = [&out](char16_t unit) { out += static_cast<Unit>(unit); };
    DecodeUtf8(text, replacement, replaced, [&put](char32_t c) { EncodeUtf16(c, put); });
    return out;
}

// `text` with every ill-formed subsequence replaced.
inline std::string ValidUtf8(std::string_view text, char32_t replacement = kReplacementCharacter,
                             bool* replaced = nullptr) {
    if (replaced) *replaced = false;
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char c) { out += c; };
    DecodeUtf8(text, replacement, replaced, [&put](char32_t c) { EncodeUtf8(c, put); });
    return out;
}

}  // namespace quor::utf
