// The bytes of a session's replies as they come off the socket: one reply
// at a time is handed out, and what arrived after it stays here for the
// next one (pipelined replies often share a segment). No entry is written
// here; the caller reports what the outcome says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/CSMTPSocket.h"
#include "net/Deadline.h"

namespace quor {

class ReplyReader {
public:
    enum class Outcome {
        Complete,   // the reply's final line has ended
        Silent,     // the deadline's silence passed
        Overdue,    // the deadline's total passed
        Readiness,  // waiting for the socket failed
        Receive,    // a receive failed (a reset among others)
        Closed,     // the server closed the connection first
        TooLong,    // `cap` bytes came without the reply's end
    };

    explicit ReplyReader(CSMTPSocket& socket) : socket_(socket) {}
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // Receives until the reply at the front of what is held has ended: its
    // final line is the first whose code is not followed by '-', ended by
    // `terminator` (wire bytes, not empty). On Complete `reply` holds the
    // reply's bytes and its final terminator, and they are taken; else
    // `reply` holds what arrived of it, which stays held.
    Outcome Read(std::string& reply, std::string_view terminator, Deadline& deadline, size_t cap);

    // Drops what is held and what has arrived at the socket and not been
    // received: nothing is due then, so it came unasked.
    void Discard();
    // Bytes held that no Read has taken yet.
    size_t Held() const { return held_.size(); }

private:
    // Where the final line of the reply at the front of held_ ends (past
    // its terminator), or npos; lines before scanned_ have been looked at.
    size_t FinalLineEnd(std::string_view terminator);

    CSMTPSocket& socket_;
    std::string held_;
    size_t scanned_ = 0;
};

}  // namespace quor
