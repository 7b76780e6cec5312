// UTF-8 to UTF-16 conversion for the 16-bit build of the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor_send {

// The UTF-16 form of `utf8`, or nothing when `utf8` is not well-formed UTF-8
// (overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences are refused).
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);

// The UTF-8 form of well-formed UTF-16; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace quor_send
