// The Date header's value.
#pragma once

#include "text/Text.h"

namespace quor {

// The current time as "Tue, 22 Dec 2026 01:37:50 +0100": English names
// whatever the locale and the zone as a numeric offset from UTC. The clock
// and the local zone are read through the system-call table; without a local
// time the value is UTC with "+0000".
tstring DateText();

}  // namespace quor
