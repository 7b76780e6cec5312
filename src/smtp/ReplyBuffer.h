// The text of one SMTP reply in the caller's buffer: its bytes are added a
// line at a time, complete continuation lines make room when the buffer is
// full, and the reply is cut at the end of its final line.
#pragma once

#include <string_view>

#include "text/Text.h"

namespace quor {

class ReplyBuffer {
public:
    // Works in `storage`, `size` units of which one is always kept for the
    // NUL after the text; lines end in `terminator` (not empty).
    ReplyBuffer(tchar* storage, int size, tstring_view terminator);
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    // Units that may still be added. Bytes never convert to more units than
    // there are bytes, so this many bytes always fit.
    int Room() const { return size_ - 1 - held_; }

    // Appends what `bytes` from the wire stand for, as much as fits.
    void Add(std::string_view bytes);
    // When fewer than `needed` units are free, drops the complete
    // continuation lines before the line that has not yet ended.
    void MakeRoom(int needed = 1);
    // Whether the reply's final line (one that no other line of the reply
    // follows) has ended; moves past the complete continuation lines.
    bool FindFinalLine();
    // Ends the text at the end of the final line: what came after it is
    // dropped. Only after FindFinalLine gave true.
    void CutAtFinalLine();

    // What is held, the NUL after it not counted.
    tstring_view Text() const { return tstring_view(storage_, static_cast<size_t>(held_)); }
    // The line that has not yet ended, or after CutAtFinalLine the final one.
    tstring_view LastLine() const { return Text().substr(static_cast<size_t>(lineStart_)); }

private:
    tchar* storage_;
    int size_;
    tstring_view terminator_;
    int held_ = 0;       // units in storage_
    int lineStart_ = 0;  // where the line that has not yet ended begins
    int finalEnd_ = -1;  // where the final line ends, once found
};

// The decimal number in the first three characters of `line` (white space
// before them skipped, an optional sign counted among them). False when
// there is none.
bool ParseReplyCode(tstring_view line, int& code);

}  // namespace quor
