// The socket side of the TLS engines: bytes to and from the server through
// the table's send, recv and select, every wait limited.
#pragma once

#include "platform/SystemCalls.h"

namespace quor::sys {

// One receive of at most `size` bytes once data (or the peer's close) is
// waiting, waiting at most `waitMilliseconds`: the count, 0 when the peer
// closed, -1 on failure or time-out with the socket's code in *error
// (kErrorTimedOut for the time-out).
int ReceiveWithin(Socket s, char* buffer, int size, Dword waitMilliseconds, int* error);

// Sends all `length` bytes, in as many sends as it takes; false with the
// socket's code in *error.
bool SendAll(Socket s, const char* bytes, int length, int* error);

}  // namespace quor::sys
