// The build's character type. quor_smtp is built with QUOR_WIDE=0 (8-bit text),
// quor_smtp_u with QUOR_WIDE=1 (16-bit text, the system's wchar16 of
// text/WideChar.h).
#pragma once

#include <string>
#include <string_view>

#include "text/WideChar.h"

#ifndef QUOR_WIDE
#error "QUOR_WIDE must be defined to 0 or 1 by the build"
#endif

namespace quor {

#if QUOR_WIDE
using tchar = wchar16;
#define QT_PREFIX_(x) QUOR_WIDE_LITERAL_(x)
#else
using tchar = char;
#define QT_PREFIX_(x) x
#endif

// QT("text") is a literal of the build's character type.
#define QT(x) QT_PREFIX_(x)

// Marks a printf-style function whose format is text of the build's character
// type. The compilers check only 8-bit formats, so the 8-bit build checks
// every format against its arguments; the wide build shares the same sources,
// so both are checked.
#if QUOR_WIDE
#define QT_PRINTF_FORMAT(formatIndex, firstArgument)
#else
#define QT_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#endif

inline constexpr bool kWideBuild = QUOR_WIDE != 0;

static_assert(!kWideBuild || sizeof(tchar) == 2, "the wide build uses 16-bit units");

using tstring = std::basic_string<tchar>;
using tstring_view = std::basic_string_view<tchar>;

// Length of a zero-terminated text; 0 for null.
inline size_t TextLength(const tchar* text) {
    return text ? std::char_traits<tchar>::length(text) : 0;
}

}  // namespace quor
