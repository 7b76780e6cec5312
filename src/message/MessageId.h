// The identifier of the Message-ID line.
#pragma once

#include "text/Text.h"

namespace quor {

// A new identifier "left@host", without the angle brackets, unique across
// processes, threads and hosts: the left part joins the time in
// milliseconds, the process id, a process-wide counter and 64 random bits
// (from the system, or mixed from the clock and the counter when it has none
// to give). `host` is the name the client gave in HELO; each character that
// may not stand in an identifier's domain becomes "-" (inside the brackets of
// an address literal, which stay), and an empty one "localhost".
tstring NewMessageId(tstring_view host);

}  // namespace quor
