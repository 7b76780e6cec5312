// Header values on one line, and the MIME framing of a multipart message.
#pragma once

#include "text/Text.h"

namespace quor {

// `value` with every run of carriage returns and line feeds replaced by one
// blank, so that it cannot end its header line or start another.
tstring SingleLineText(tstring_view value);

// The word that separates the parts of a multipart message; the header's
// Content-type line names it. Neither the body nor the attachments are
// searched for it.
inline constexpr tstring_view kMimeBoundary = QT("#BOUNDARY#");

// What opens the text part, after an empty line: its delimiter line and its
// header lines, naming `charset`.
tstring MimeTextPartHeader(tstring_view charset);
// The closing delimiter, without a line end of its own.
tstring MimeClosingDelimiter();

}  // namespace quor
