// Header values on one line.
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

}  // namespace quor
