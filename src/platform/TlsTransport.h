// Bytes to and from the server through the table's send, recv and select on a
// non-blocking socket, every wait limited: the one send loop of the plain
// socket and of the TLS engines, and a receive that waits within a limit
// (the TLS engines no longer wait: they take only what has arrived).
#pragma once

#include "platform/SystemCalls.h"

namespace quor::sys {

// One receive of at most `size` bytes once data (or the peer's close) is
// waiting, waiting at most `waitMilliseconds`: the count, 0 when the peer
// closed, -1 on failure or time-out with the socket's code in *error
// (kErrorTimedOut for the time-out). A readiness that does not hold (the
// receive would block after all) is waited out again within the same time.
int ReceiveWithin(Socket s, char* buffer, int size, Dword waitMilliseconds, int* error);

enum class SendOutcome { Sent, Failed, Stalled };

// Sends all `length` bytes (one send of 0 bytes for 0), in as many sends as
// it takes, waiting with select for room whenever the socket takes none.
// Stalled when no byte was taken for `stallMilliseconds` (of the table's
// GetTickCount; every byte taken starts the time again), Failed with the
// socket's code in *error. *sent counts the bytes that went out.
SendOutcome SendWithin(Socket s, const char* bytes, int length, Dword stallMilliseconds, int* sent,
                       int* error);

}  // namespace quor::sys
