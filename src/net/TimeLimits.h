// Every time limit of a session, in one table (milliseconds). The reply
// limits are RFC 5321 section 4.5.3.2's, which Postfix's client uses too: a
// server may keep a client waiting that long (a DNS blocklist, a policy
// lookup, a content scan) and still be alive.
#pragma once

#include <cstdint>

#include "net/Deadline.h"

namespace quor::limits {

inline constexpr uint32_t kSecond = 1000;
inline constexpr uint32_t kMinute = 60 * kSecond;

// Replies: each may take this long in all, and keep silent as long.
inline constexpr WaitLimits kGreeting{5 * kMinute, 5 * kMinute};
inline constexpr WaitLimits kHello{5 * kMinute, 5 * kMinute};
inline constexpr WaitLimits kMail{5 * kMinute, 5 * kMinute};
inline constexpr WaitLimits kRcpt{5 * kMinute, 5 * kMinute};
inline constexpr WaitLimits kData{2 * kMinute, 2 * kMinute};
inline constexpr WaitLimits kEndOfData{10 * kMinute, 10 * kMinute};
inline constexpr WaitLimits kStartTls{5 * kMinute, 5 * kMinute};
inline constexpr WaitLimits kAuth{5 * kMinute, 5 * kMinute};
// The probe line is answered like any command, and may be answered late.
inline constexpr WaitLimits kProbe = kMail;
// QUIT after a failure: the server may be gone or stuck, and its answer
// changes nothing.
inline constexpr WaitLimits kQuitAfterFailure{2 * kSecond, 2 * kSecond};
inline constexpr WaitLimits kQuit{5 * kMinute, 5 * kMinute};

// The TLS handshake, paced like a reply: 5 minutes of silence and in all.
// (A server that is no TLS server fails it at once with OpenSSL; Schannel
// may wait for a record that never comes, until the server closes.)
inline constexpr WaitLimits kTlsHandshake{5 * kMinute, 5 * kMinute};
// Sending: each block of data may go this long without the server taking a
// byte.
inline constexpr uint32_t kSendProgress = 3 * kMinute;
// The connect phase, every address of the name together, and the stagger
// between two attempts.
inline constexpr uint32_t kConnectPhase = 30 * kSecond;
inline constexpr uint32_t kAttemptDelay = 250;

}  // namespace quor::limits
