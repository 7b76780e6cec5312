#include "smtp/DataPhaseWriter.h"

#include <algorithm>
#include <utility>

#include "platform/TextConversion.h"

namespace quor {

void DataPhaseWriter::Text(tstring_view text, FailureReport report) {
    if (!failed_) Write(ToWire(text), true, std::move(report));
}

void DataPhaseWriter::WireText(std::string_view wire, FailureReport report) {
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

bool DataPhaseWriter::Finish() { return !failed_ && Flush(); }

void DataPhaseWriter::Write(std::string_view bytes, bool text, FailureReport report) {
    if (failed_) return;
    written_ += bytes.size();
    pieces_.push_back({written_, text, std::move(report)});
    if (gathered_.size() + bytes.size() <= kGatherLimit) {
        gathered_ += bytes;
        return;
    }
    if (!Flush()) return;
    if (bytes.size() > kKeptTail) {
        // Large content goes out from its own buffer; its tail stays to go
        // out with the pieces after it.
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
