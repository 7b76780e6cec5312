// What decided the calling thread's last QuorSendMail call: an SMTP reply
// code and one line "CODE X.Y.Z TEXT" (the enhanced status of RFC 3463).
// Held in the thread's block of the system-call table (ThreadBlock): no
// allocation, nothing to free, every thread its own.
//
// The first failure recorded after Reset decides; Sent overrides whatever
// came before. The session records each failure where it happens (a
// refusing reply, a time limit, a lost connection, a lookup, a handshake),
// so that the steps that clean up after it (QUIT) change nothing.
#pragma once

#include <cstdint>

#include "text/Text.h"

namespace quor {

class CallStatus {
public:
    // Units of the text, with its terminating 0.
    static constexpr int kTextCapacity = 512;

    // What the replies read from now on answer: a refusal without an
    // enhanced status gets X.1.0 for a recipient and X.6.0 for the message
    // (its content), else X.0.0; a greeting that does not come is named so.
    enum class Subject : uint8_t { Session, Greeting, Recipient, Content };
    static void Answering(Subject subject);
    static Subject Answering();

    // Nothing has decided the call yet: a new call, or what failed so far
    // did not end it (a refused EHLO before HELO, the probe command).
    static void Reset();
    // Code 0 and no text: a call that ended on its own arguments or files.
    static void Clear();
    // A reply failed the call. Its final line gives the code and text, and
    // its enhanced status when it has one of the code's class, else one of
    // the Subject's is put in. A reply without a code, or with one that is no failure
    // (a 250 where 354 was due), reads as 554 5.5.0.
    static void Refused(tstring_view reply);
    // The library's own failure: `code` (4xx: it may pass, 5xx: it will
    // not), `enhanced` ("4.4.1"), then the text formatted as an entry's.
    static void Failed(int code, const tchar* enhanced, const tchar* format, ...)
        QT_PRINTF_FORMAT(3, 4);
    // The server accepted the mail: 250 and the final line of `reply`.
    static void Sent(tstring_view reply);
    // Whether a failure or the success has been recorded since Reset.
    static bool Decided();
    // The code (0 when nothing is recorded); the line is copied into `text`,
    // when it is not null and `size` is at least 1, cut to size - 1 units
    // (never inside a surrogate pair) and zero-terminated.
    static int32_t Read(tchar* text, int32_t size);
};

}  // namespace quor
