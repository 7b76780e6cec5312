// UTF-16 to UTF-8, for the 16-bit build's text on the wire.
#pragma once

#include <string>
#include <string_view>

#include "text/Text.h"

namespace quor {

// `text` as UTF-8. An unpaired surrogate becomes U+FFFD, so no character
// the host passed is dropped and the result is always well-formed UTF-8.
std::string Utf16ToUtf8(std::basic_string_view<wchar16> text);

// UTF-8 `bytes` as UTF-16. Each byte that begins no well-formed sequence, and
// each sequence cut short, becomes one U+FFFD.
std::basic_string<wchar16> Utf8ToUtf16(std::string_view bytes);

}  // namespace quor
