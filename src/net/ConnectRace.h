// The connect phase over the addresses of a host: each attempt that has not
// connected within limits::kAttemptDelay gets the next address started
// beside it, a failed one gets it at once (RFC 8305's connection attempt
// delay); the first to connect is kept and the others closed, all within
// limits::kConnectPhase.
#pragma once

#include <vector>

#include "net/AddressResolver.h"
#include "platform/SystemCalls.h"

namespace quor {

class ConnectRace {
public:
    // Connects to one of `candidates` (at least one): the connected socket,
    // non-blocking, for the caller to own, and a reset the phase saw on it
    // (or 0), which its first receive is to give. False, after the entries
    // of each failed address, with no socket left open.
    static bool Run(const std::vector<ConnectCandidate>& candidates, sys::Socket& connected,
                    int& resetAfterConnect);
};

}  // namespace quor
