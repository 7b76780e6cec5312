// The addresses a server text's host stands for: a dotted IPv4 address as it
// stands, else every IPv4 and IPv6 address the resolver gives for the name
// (an internationalised name in its ASCII form first), each once, in the
// resolver's order.
#pragma once

#include <string>
#include <vector>

#include "platform/SystemCalls.h"
#include "text/Text.h"

namespace quor {

// One address to connect to, with its port.
struct ConnectCandidate {
    sys::SockAddrStorage address;
    int length;
    // How the failure entries name it: empty when it is the only one.
    std::string text;
};

class AddressResolver {
public:
    // The addresses of `host` with `port` (its low 16 bits), at least one;
    // false, after the entry, when the name has none or is no name.
    static bool Resolve(const tchar* host, int port, std::vector<ConnectCandidate>& candidates);

    // `host` as the resolver and the TLS engine take it (8-bit text): a name
    // with characters beyond ASCII in its ASCII form of A-labels ("xn--"),
    // any other text for the system as it stands. False, without an entry,
    // when the name has no ASCII form; `error` is the converter's code then.
    static bool AsciiHost(const tchar* host, std::string& ascii, int& error);
};

}  // namespace quor
