// The byte stream of a connected socket: plain TCP (PlainTransport) or a TLS
// session over it (TlsSessionTransport). The socket itself stays the
// CSMTPSocket's; a transport only moves bytes on it, never waits for the
// server to speak, and never reports: the socket reports for it.
#pragma once

#include <cstdint>

#include "platform/SystemCalls.h"
#include "platform/TlsTransport.h"

namespace quor {

class Transport {
public:
    // What Receive gives when nothing has arrived after all.
    static constexpr int kNothingYet = -2;

    virtual ~Transport() = default;

    // Sends all `length` bytes (one call for 0), waiting for room while the
    // server does not read; Stalled when no byte was taken for
    // `stallMilliseconds`, Failed with the code in `error`. `sent` counts
    // what went out.
    virtual sys::SendOutcome Send(const char* bytes, int length, uint32_t stallMilliseconds,
                                  int& sent, int& error) = 0;
    // One receive of at most `size` bytes of what has arrived: the count, 0
    // when the peer has closed, sys::kSocketError on failure (LastError says
    // why), kNothingYet. `arrived` says whether bytes came off the socket.
    virtual int Receive(char* bytes, int size, bool& arrived) = 0;
    // The code of the last failed Receive.
    virtual int LastError() const = 0;
    // Whether bytes wait inside the transport, for Receive to give without
    // a socket call.
    virtual bool HasBuffered() = 0;
    virtual bool IsSecure() const = 0;
};

// select on `socket`'s read set, waiting at most `waitMilliseconds`: its
// result, or sys::kSocketError.
int WaitReadable(sys::Socket socket, uint32_t waitMilliseconds);

}  // namespace quor
