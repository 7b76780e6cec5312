// Socket addresses as text: "192.0.2.7" and, for IPv6, the canonical form
// of RFC 5952 ("2001:db8::1", lower case, the longest run of two or more
// zero groups shortened to "::", the first of equal runs).
#pragma once

#include <string>

#include "platform/SystemCalls.h"

namespace quor {

// The address (not the port) of an IPv4 or IPv6 socket address; empty for
// another family or a length too short for its family.
std::string AddressText(const sys::SockAddr* address, int length);

// RFC 5321 section 4.1.3's address literal: "[192.0.2.7]" or
// "[IPv6:2001:db8::1]"; empty where AddressText is.
std::string AddressLiteral(const sys::SockAddr* address, int length);

}  // namespace quor
