// RFC 2231 parameter values, for MIME parameters (file names) that a quoted
// string cannot carry.
#pragma once

#include <string>
#include <string_view>

#include "message/Charset.h"

namespace quor {

// The parameter `name` with `value` (bytes in `charset`) in RFC 2231 form,
// each section on a line of its own: ";" CR LF " name*=charset''%XX..." when
// it fits on a line of 78 characters, otherwise numbered continuations
// (";" CR LF " name*0*=charset''...", ";" CR LF " name*1*=...") that split no
// character. Bytes other than letters, digits and "!#$&+-.^_`|~" are written
// "%XX". A header line can end with it (no line end after it).
std::string ExtendedParameter(std::string_view name, std::string_view value,
                              const WireCharset& charset);

}  // namespace quor
