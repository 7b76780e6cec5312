#include "smtp/ReplyReader.h"

namespace quor {

namespace {

// Bytes taken off the socket at one receive.
constexpr int kReceiveSize = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A line that another line of the same reply follows: "250-...".
bool IsContinuationLine(std::string_view line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           line[3] == '-';
}

}  // namespace

size_t ReplyReader::FinalLineEnd(std::string_view terminator) {
    const std::string_view held(held_);
    for (;;) {
        const size_t end = held.find(terminator, scanned_);
        if (end == std::string_view::npos) return end;
        const size_t next = end + terminator.size();
        if (!IsContinuationLine(held.substr(scanned_, end - scanned_))) return next;
        scanned_ = next;
    }
}

ReplyReader::Outcome ReplyReader::Read(std::string& reply, std::string_view terminator,
                                       Deadline& deadline, size_t cap) {
    const auto ended = [this, &reply](Outcome outcome) {
        reply = held_;
        return outcome;
    };
    for (;;) {
        const size_t end = FinalLineEnd(terminator);
        if (end != std::string::npos && end <= cap) {
            reply.assign(held_, 0, end);
            held_.erase(0, end);
            scanned_ = 0;
            return Outcome::Complete;
        }
        // A reply past the cap is not waited for any longer.
        if (held_.size() >= cap) return ended(Outcome::TooLong);
        switch (deadline.Check()) {
            case Deadline::State::Silent: return ended(Outcome::Silent);
            case Deadline::State::Overdue: return ended(Outcome::Overdue);
            case Deadline::State::Running: break;
        }
        bool readable = false;
        if (!socket_.IsReadable(readable, deadline.Remaining())) return ended(Outcome::Readiness);
        if (!readable) continue;
        char bytes[kReceiveSize];
        const int received = socket_.ReceiveBytes(bytes, kReceiveSize);
        if (received == CSMTPSocket::kNothingYet) {
            // Inside TLS part of a record may have come: the server is not silent.
            if (socket_.BytesArrived()) deadline.Arrived();
            continue;
        }
        if (received < 0) return ended(Outcome::Receive);
        // Nothing more can arrive: waiting on would only wait out the limit.
        if (received == 0) return ended(Outcome::Closed);
        held_.append(bytes, static_cast<size_t>(received));
        deadline.Arrived();
    }
}

void ReplyReader::Discard() {
    held_.clear();
    scanned_ = 0;
    socket_.DiscardPending();
}

}  // namespace quor
