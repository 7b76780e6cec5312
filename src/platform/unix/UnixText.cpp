// UTF-8 / UTF-16 conversion: the stand-ins' ANSI code page is UTF-8.
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/unix/UnixCalls.h"
#include "text/Utf.h"

namespace quor::sys::unix_impl {
namespace {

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
            if (count < capacity)
                out[count] = unit;
            else
                overflow = true;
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

std::string ToOsText(const tchar* text) {
#if QUOR_WIDE
    return utf::Utf16ToUtf8<tchar>(text, U'?');
#else
    return text;
#endif
}

tstring FromOsText(std::string_view text) {
#if QUOR_WIDE
    return utf::Utf8ToUtf16<tchar>(text, U'?');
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
    const auto replacement =
        static_cast<unsigned char>(defaultChar && *defaultChar ? *defaultChar : '?');
    BoundedOutput<char> output{multiByte, static_cast<size_t>(multiByteLength)};
    bool replaced = false;
    utf::DecodeUtf16(std::u16string_view(wide, units), replacement, &replaced,
                     [&output](char32_t c) { utf::EncodeUtf8(c, output); });
    if (usedDefaultChar) *usedDefaultChar = replaced;
    return Finish(output);
}

// Ill-formed bytes become '?', one for each maximal ill-formed subsequence.
int MultiByteToWideChar(unsigned codePage, Dword, const char* multiByte, int multiByteLength,
                        wchar16* wide, int wideLength) {
    if (!IsAnsiCodePage(codePage) || !multiByte || multiByteLength == 0 || multiByteLength < -1 ||
        wideLength < 0 || (wideLength > 0 && !wide)) {
        errno = EINVAL;
        return 0;
    }
    const size_t bytes =
        multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
    BoundedOutput<char16_t> output{wide, static_cast<size_t>(wideLength)};
    utf::DecodeUtf8(std::string_view(multiByte, bytes), u'?', nullptr, [&output](char32_t c) {
        // A pair goes in whole or not at all.
        if (c >= 0x10000 && output.capacity && output.count + 2 > output.capacity) {
            output.overflow = true;
            output.count += 2;
            return;
        }
        utf::EncodeUtf16(c, output);
    });
    return Finish(output);
}

unsigned GetACP() { return 65001; }

}  // namespace quor::sys::unix_impl
