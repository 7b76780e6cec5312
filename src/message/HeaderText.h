// Header values on one line, and the MIME framing of a multipart message.
#pragma once

#include "text/Text.h"

namespace quor {

// `value` with every run of carriage returns and line feeds replaced by one
// blank, so that it cannot end its header line or start another.
tstring SingleLineText(tstring_view value);

// `value` as the value of a MIME parameter (name=..., filename=...): as it
// stands when it is a token, otherwise as a quoted string with '"' and '\\'
// escaped, so that a blank, ';' or '"' in a file name cannot cut the name
// short or start another parameter.
tstring MimeParameterValue(tstring_view value);

// The word that separates the parts of a multipart message; the header's
// Content-type line names it. Neither the body nor the attachments are
// searched for it.
inline constexpr tstring_view kMimeBoundary = QT("#BOUNDARY#");

// What opens the text part, after an empty line.
tstring MimeTextPartHeader();
// What opens the part of an attachment called `title`, after an empty line:
// its delimiter line and its header lines, the name as a MIME parameter.
tstring MimePartHeader(tstring_view title);
// The closing delimiter, without a line end of its own.
tstring MimeClosingDelimiter();

}  // namespace quor
