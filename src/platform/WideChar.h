// The system's 16-bit text unit and the prefix of its literals: wchar_t and
// L"..." on Windows, char16_t and u"..." elsewhere.
#pragma once

namespace quor {

#if defined(_WIN32)
using wchar16 = wchar_t;
#define QUOR_WIDE_LITERAL_(x) L##x
#else
using wchar16 = char16_t;
#define QUOR_WIDE_LITERAL_(x) u##x
#endif

}  // namespace quor
