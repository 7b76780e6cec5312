// Conversions between the system's 16-bit text and 8-bit text in the ANSI
// code page (CP_ACP), used where the wide build meets 8-bit data: the socket,
// the local host name and the query-results file. Both stop at the first NUL
// of their input; characters the code page cannot represent become the
// system's replacement. The callers never pass null; null gives an empty
// result.
#pragma once

#include <string>

#include "text/Text.h"

namespace quor {

std::string WideToAnsi(const wchar16* text);
std::basic_string<wchar16> AnsiToWide(const char* text);

}  // namespace quor
