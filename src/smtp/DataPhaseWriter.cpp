#include "smtp/DataPhaseWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/TextConversion.h"

namespace quor {

size_t DataPhaseWriter::Stuff(std::string_view text, bool& atLineStart, std::string* out) {
    size_t doubled = 0;
    size_t from = 0;
    for (size_t at = 0; at < text.size();) {
        if (atLineStart && text[at] == '.') {
            if (out) {
                out->append(text, from, at - from);
                *out += '.';
                from = at;
            }
            ++doubled;
        }
        const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
        if (!lf) {
            atLineStart = false;
            break;
        }
        at = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        atLineStart = true;
    }
    if (out) out->append(text, from, std::string_view::npos);
    return doubled;
}

uint64_t DataPhaseWriter::DataSize(const CSMTPMessage& message,
                                   const std::vector<CSMTPMessage::WirePiece>& pieces) {
    uint64_t size = 0;
    bool atLineStart = true;
    for (const CSMTPMessage::WirePiece& piece : pieces) {
        if (piece.kind == CSMTPMessage::WirePiece::Kind::PartBody) {
            const auto encoded =
                static_cast<uint64_t>(message.Attachments[piece.attachment].EncodedLength());
            size += encoded;
            if (encoded > 0) atLineStart = true;  // every Base64 line ends with CR LF
            continue;
        }
        size += piece.text.size() + Stuff(piece.text, atLineStart, nullptr);
    }
    // Data that does not end a line gets its line end from the end of data.
    return size + (atLineStart ? 0 : 2);
}

void DataPhaseWriter::Text(std::string_view wire, FailureReport report) {
    Write(wire, true, std::move(report));
}

void DataPhaseWriter::Bytes(std::string_view bytes, FailureReport report) {
    if (failed_) return;
    if (!bytes.data()) {
        // No content at all, not even an empty one: what came before goes
        // out, then the socket refuses the null buffer.
        size_t none = 0;
        if (Flush() && !socket_.SendBytes(bytes, none)) {
            failed_ = true;
            report();
        }
        return;
    }
    Write(bytes, false, std::move(report));
}

bool DataPhaseWriter::Finish(FailureReport report) {
    if (failed_) return false;
    // The end of data is the one line whose dot stays single.
    const std::string end = ToWire(EndOfData());
    gathered_ += end;
    written_ += end.size();
    pieces_.push_back({written_, true, std::move(report)});
    return Flush();
}

void DataPhaseWriter::Write(std::string_view bytes, bool text, FailureReport report) {
    if (failed_) return;
    if (gathered_.size() + bytes.size() <= kGatherLimit) {
        const size_t doubled = Stuff(bytes, atLineStart_, &gathered_);
        written_ += bytes.size() + doubled;
        pieces_.push_back({written_, text, std::move(report)});
        return;
    }
    // Large content goes out from its own buffer, or from a copy with its
    // dots doubled when it has any.
    bool lineStart = atLineStart_;
    if (Stuff(bytes, lineStart, nullptr) > 0) {
        doubled_.clear();
        Stuff(bytes, atLineStart_, &doubled_);
        bytes = doubled_;
    } else {
        atLineStart_ = lineStart;
    }
    written_ += bytes.size();
    pieces_.push_back({written_, text, std::move(report)});
    if (!Flush()) return;
    if (bytes.size() > kKeptTail) {
        // Its tail stays to go out with the pieces after it.
        const size_t head = bytes.size() - kKeptTail;
        if (!Send(bytes.substr(0, head))) return;
        bytes.remove_prefix(head);
    }
    gathered_ += bytes;
}

bool DataPhaseWriter::Flush() {
    if (gathered_.empty()) return true;
    const bool sent = Send(gathered_);
    gathered_.clear();
    return sent;
}

bool DataPhaseWriter::Send(std::string_view bytes) {
    size_t count = 0;
    const bool sent = socket_.SendBytes(bytes, count);
    sent_ += count;
    // The pieces before the first byte not sent are done with.
    const auto unsent = std::find_if(pieces_.begin(), pieces_.end(),
                                     [this](const Piece& piece) { return piece.end > sent_; });
    if (!sent) {
        failed_ = true;
        if (unsent != pieces_.end()) {
            if (unsent->text) CSMTPSocket::ReportSendFailure();
            unsent->report();
        }
    }
    pieces_.erase(pieces_.begin(), unsent);
    return sent;
}

}  // namespace quor
