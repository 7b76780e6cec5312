// Text helpers for tests built in either text build.
#pragma once

#include <string>
#include <string_view>

#include "text/Text.h"

namespace quor::test {

// The text as UTF-8 (for messages and comparisons with narrow literals).
std::string Utf8(tstring_view text);
// A UTF-8 literal as text of the build's character type.
tstring T(std::string_view utf8);

}  // namespace quor::test
