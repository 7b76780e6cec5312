// Conversions between text of the build's character type and the 8-bit bytes
// of the wire, the socket library and the query-results file.
//
// WideToAnsi and AnsiToWide convert between the system's 16-bit text and 8-bit
// text in the ANSI code page (CP_ACP). Both stop at the first NUL of their
// input; characters the code page cannot represent become the system's
// replacement. The callers never pass null; null gives an empty result.
//
// ToWire and FromWire convert the text of commands, headers and bodies: the
// 8-bit build copies (its text is in the ANSI code page already), the 16-bit
// build converts to and from UTF-8, so no character the host passed is lost
// (an unpaired surrogate becomes U+FFFD). ToSystem and FromSystem convert
// what the system's 8-bit interfaces take and give (host names): a copy, or
// the ANSI code page. All four keep NUL units and bytes where they stand, so
// every unit of the input is accounted for in the output.
#pragma once

#include <string>
#include <string_view>

#include "text/Text.h"

namespace quor {

std::string WideToAnsi(const wchar16* text);
std::basic_string<wchar16> AnsiToWide(const char* text);

// The bytes `text` stands for on the wire.
std::string ToWire(tstring_view text);
// The text that `bytes` from the wire stand for.
tstring FromWire(std::string_view bytes);

// `text` as UTF-8, for what must be UTF-8 whatever the build (addresses of
// SMTPUTF8 and the domains given to IDNA): ToWire in the 16-bit build and
// when the ANSI code page is UTF-8; otherwise converted from the ANSI code
// page. ASCII stays as it is.
std::string ToUtf8(tstring_view text);
// `text` as UTF-16 (the system's wide text): the 16-bit build's own units, or
// the 8-bit build's converted from the ANSI code page.
std::basic_string<wchar16> ToUtf16(tstring_view text);

// `text` for the system's 8-bit interfaces, and back.
std::string ToSystem(tstring_view text);
tstring FromSystem(std::string_view bytes);

}  // namespace quor
