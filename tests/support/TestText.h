// Text helpers for tests built in either text build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/Text.h"

namespace quor::test {

// The text as UTF-8 (for messages and comparisons with narrow literals).
std::string Utf8(tstring_view text);
// A UTF-8 literal as text of the build's character type.
tstring T(std::string_view utf8);
// A UTF-8 literal as the text a host of this build passes: the 16-bit
// build's UTF-16, the 8-bit build's in the system's ANSI code page (UTF-8 on
// Linux, Windows-1252 under Wine); nothing when that code page cannot hold it.
std::optional<tstring> HostText(std::string_view utf8);

}  // namespace quor::test
