// Quoted-printable (RFC 2045) for the text part of a multipart message.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Encodes `text`, whose line ends are CR LF. Lines keep their CR LF; "=",
// bytes outside printable ASCII and blanks before a line end become "=XX";
// lines longer than 76 characters are cut with soft line breaks ("=" CR LF).
// A line the encoding itself begins (after a soft break) never begins with
// ".": that dot is written "=2E", so every line that begins with one is a
// line of the text; a "-" that begins an encoded line is written "=2D", so no
// line of the text can pass for a boundary delimiter; the "F" of a line
// beginning "From " is "=46".
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace quor
