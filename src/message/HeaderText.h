// Header values on one line.
#pragma once

#include "text/Text.h"

namespace quor {

// `value` with every run of carriage returns and line feeds replaced by one
// blank, so that it cannot end its header line or start another.
tstring SingleLineText(tstring_view value);

}  // namespace quor
