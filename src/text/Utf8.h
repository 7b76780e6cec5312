// UTF-16 to UTF-8, for the 16-bit build's text on the wire.
#pragma once

#include <string>
#include <string_view>

#include "text/Text.h"

namespace quor {

// `text` as UTF-8. An unpaired surrogate becomes U+FFFD, so no character
// the host passed is dropped and the result is always well-formed UTF-8.
std::string Utf16ToUtf8(std::basic_string_view<wchar16> text);

}  // namespace quor
