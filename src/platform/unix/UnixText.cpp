// UTF-8 / UTF-16 conversion: the stand-ins' ANSI code page is UTF-8.
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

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

// Calls take(c) for each code point of UTF-16 text; an unpaired surrogate
// gives `replacement` and sets *replaced.
template <class Take>
void DecodeUtf16(std::u16string_view text, char32_t replacement, bool* replaced, Take&& take) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xE000) {
            if (c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
                ++i;
            } else {
                c = replacement;
                if (replaced) *replaced = true;
            }
        }
        take(c);
    }
}

constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the code point at text[i] and advances i past it. An ill-formed
// sequence gives kIllFormed and advances past its maximal valid prefix, so
// that each maximal ill-formed subsequence is replaced once.
char32_t DecodeUtf8At(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    char32_t c;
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
    } else {
        return kIllFormed;
    }
    for (size_t k = 1; k < length; ++k) {
        if (i >= text.size()) return kIllFormed;
        const unsigned char next = byte(i);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return kIllFormed;
        c = (c << 6) | (next & 0x3Fu);
        ++i;
    }
    return c;
}

template <class Take>
void DecodeUtf8(std::string_view text, char32_t replacement, Take&& take) {
    for (size_t i = 0; i < text.size();) {
        const char32_t c = DecodeUtf8At(text, i);
        take(c == kIllFormed ? replacement : c);
    }
}

bool IsAnsiCodePage(unsigned codePage) {
    // CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 all mean UTF-8 here.
    return codePage == 0 || codePage == 1 || codePage == 3 || codePage == 65001;
}

// Writes units into out[0, capacity) and counts them; `capacity` 0 only counts.
template <class Unit>
struct BoundedOutput {
    Unit* out;
    size_t capacity;
    size_t count = 0;
    bool overflow = false;

    void operator()(Unit unit) {
        if (capacity) {
            if (count < capacity) out[count] = unit;
            else overflow = true;
        }
        ++count;
    }
};

// The result of a conversion call, Win32 style.
template <class Unit>
int Finish(const BoundedOutput<Unit>& output) {
    if (output.count > static_cast<size_t>(INT_MAX)) {
        errno = EOVERFLOW;
        return 0;
    }
    if (output.overflow) {
        errno = ENOBUFS;  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    return static_cast<int>(output.count);
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text, char32_t replacement, bool* replaced) {
    if (replaced) *replaced = false;
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char c) { out += c; };
    DecodeUtf16(text, replacement, replaced, [&put](char32_t c) { EncodeUtf8(c, put); });
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text, char16_t replacement) {
    std::u16string out;
    out.reserve(text.size());
    const auto put = [&out](char16_t c) { out += c; };
    DecodeUtf8(text, replacement, [&put](char32_t c) { EncodeUtf16(c, put); });
    return out;
}

std::string ValidUtf8(std::string_view text, char32_t replacement) {
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char c) { out += c; };
    DecodeUtf8(text, replacement, [&put](char32_t c) { EncodeUtf8(c, put); });
    return out;
}

std::string ToOsText(const tchar* text) {
#if QUOR_WIDE
    return Utf16ToUtf8(text, U'?');
#else
    return text;
#endif
}

tstring FromOsText(std::string_view text) {
#if QUOR_WIDE
    return Utf8ToUtf16(text, u'?');
#else
    return tstring(text);
#endif
}

// Win32 semantics: a length of -1 converts up to and including the NUL, an
// output length of 0 asks for the needed size, and a buffer that is too small
// fails (ERROR_INSUFFICIENT_BUFFER) without writing past its end. Unpaired
// surrogates become the default character ('?' when none is given).
int WideCharToMultiByte(unsigned codePage, Dword, const wchar16* wide, int wideLength,
                        char* multiByte, int multiByteLength, const char* defaultChar,
                        int* usedDefaultChar) {
    if (!IsAnsiCodePage(codePage) || !wide || wideLength == 0 || wideLength < -1 ||
        multiByteLength < 0 || (multiByteLength > 0 && !multiByte)) {
        errno = EINVAL;
        return 0;
    }
    const size_t units = wideLength == -1 ? std::char_traits<wchar16>::length(wide) + 1
                                          : static_cast<size_t>(wideLength);
    const auto replacement = static_cast<unsigned char>(defaultChar && *defaultChar ? *defaultChar : '?');
    BoundedOutput<char> output{multiByte, static_cast<size_t>(multiByteLength)};
    bool replaced = false;
    DecodeUtf16(std::u16string_view(wide, units), replacement, &replaced,
                [&output](char32_t c) { EncodeUtf8(c, output); });
    if (usedDefaultChar) *usedDefaultChar = replaced;
    return Finish(output);
}

// Ill-formed bytes become '?', one for each maximal ill-formed subsequence.
int MultiByteToWideChar(unsigned codePage, Dword, const char* multiByte, int multiByteLength,
                        wchar16* wide, int wideLength) {
    if (!IsAnsiCodePage(codePage) || !multiByte || multiByteLength == 0 ||
        multiByteLength < -1 || wideLength < 0 || (wideLength > 0 && !wide)) {
        errno = EINVAL;
        return 0;
    }
    const size_t bytes = multiByteLength == -1 ? std::strlen(multiByte) + 1
                                               : static_cast<size_t>(multiByteLength);
    BoundedOutput<char16_t> output{wide, static_cast<size_t>(wideLength)};
    DecodeUtf8(std::string_view(multiByte, bytes), u'?', [&output](char32_t c) {
        // A pair goes in whole or not at all.
        if (c >= 0x10000 && output.capacity && output.count + 2 > output.capacity) {
            output.overflow = true;
            output.count += 2;
            return;
        }
        EncodeUtf16(c, output);
    });
    return Finish(output);
}

}  // namespace quor::sys::unix_impl
