#include "smtp/ReplyBuffer.h"

#include <algorithm>
#include <string>

#include "platform/TextConversion.h"

namespace quor {

namespace {

bool IsDigit(tchar c) { return c >= QT('0') && c <= QT('9'); }

bool IsSpace(tchar c) {
    return c == QT(' ') || c == QT('\t') || c == QT('\n') || c == QT('\v') || c == QT('\f') ||
           c == QT('\r');
}

// A line that another line of the same reply follows: "250-...".
bool IsContinuationLine(tstring_view line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           line[3] == QT('-');
}

}  // namespace

ReplyBuffer::ReplyBuffer(tchar* storage, int size, tstring_view terminator)
    : storage_(storage), size_(size), terminator_(terminator) {
    storage_[0] = 0;
}

void ReplyBuffer::Add(std::string_view bytes) {
    const tstring text = FromWire(bytes);
    const int taken = std::min(static_cast<int>(text.size()), Room());
    std::char_traits<tchar>::copy(storage_ + held_, text.data(), static_cast<size_t>(taken));
    held_ += taken;
    storage_[held_] = 0;
}

void ReplyBuffer::MakeRoom(int needed) {
    if (Room() >= needed || lineStart_ == 0) return;
    std::char_traits<tchar>::move(storage_, storage_ + lineStart_,
                                  static_cast<size_t>(held_ - lineStart_));
    held_ -= lineStart_;
    lineStart_ = 0;
    storage_[held_] = 0;
}

bool ReplyBuffer::FindFinalLine() {
    const tstring_view text = Text();
    for (;;) {
        // Restarting at the line's start finds a terminator split between two Adds.
        const size_t end = text.find(terminator_, static_cast<size_t>(lineStart_));
        if (end == tstring_view::npos) return false;
        // Any other line is final, even an empty one. With CRLF, "250-a" then "250 b" moves
        // lineStart_ to 7 and sets finalEnd_ to 12.
        if (!IsContinuationLine(text.substr(static_cast<size_t>(lineStart_),
                                            end - static_cast<size_t>(lineStart_)))) {
            finalEnd_ = static_cast<int>(end);
            return true;
        }
        lineStart_ = static_cast<int>(end + terminator_.size());
    }
}

void ReplyBuffer::CutAtFinalLine() {
    held_ = finalEnd_;
    storage_[held_] = 0;
}

bool ParseReplyCode(tstring_view line, int& code) {
    size_t at = 0;
    while (at < line.size() && IsSpace(line[at])) ++at;
    // The sign uses up one of the three places: "2505" gives 250, "-123" gives -12.
    const size_t end = std::min(line.size(), at + 3);
    bool negative = false;
    if (at < end && (line[at] == QT('+') || line[at] == QT('-'))) negative = line[at++] == QT('-');
    int value = 0;
    size_t digits = 0;
    for (; at < end && IsDigit(line[at]); ++at, ++digits) value = value * 10 + (line[at] - QT('0'));
    if (digits == 0) return false;
    code = negative ? -value : value;
    return true;
}

}  // namespace quor
