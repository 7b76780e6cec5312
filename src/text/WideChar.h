// The system's 16-bit text unit and the prefix of its literals: wchar_t and
// L"..." where wchar_t has 16 bits (Windows), char16_t and u"..." elsewhere.
#pragma once

namespace quor {

#if __SIZEOF_WCHAR_T__ == 2
using wchar16 = wchar_t;
#define QUOR_WIDE_LITERAL_(x) L##x
#else
using wchar16 = char16_t;
#define QUOR_WIDE_LITERAL_(x) u##x
#endif

}  // namespace quor
