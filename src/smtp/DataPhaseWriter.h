// The only way the message leaves during the data phase, and the one place
// of the data phase's dot rule (RFC 5321 section 4.5.2): every "." that
// begins a line goes out doubled (Stuff), and the end of data is the one
// that fits what went before (EndOfData). The message's pieces come as
// they are, with no dot doubled; each comes with the report to write when
// it cannot be sent.
//
// Small pieces are gathered and go out together, so a small mail's data
// phase is one send and no small piece waits behind an unacknowledged one;
// large content goes out straight from its own buffer (or from its doubled
// copy when it has dots to double), all but a short tail that is gathered
// with what follows it. When a send fails, the piece that held the first
// byte not sent is reported, as its own send would have been. After the
// first failure nothing more is sent or reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "message/CSMTPMessage.h"
#include "net/CSMTPSocket.h"
#include "text/Text.h"

namespace quor {

class DataPhaseWriter {
public:
    // Writes the piece's own entry, after the socket's entries.
    using FailureReport = std::function<void()>;

    // Bytes gathered before they go out, and the tail of large content kept
    // back to go out with what follows it.
    static constexpr size_t kGatherLimit = 64 * 1024;
    static constexpr size_t kKeptTail = 4 * 1024;

    // The end of data, and the one after data that already ends a line.
    static constexpr const tchar* kEndOfData = QT("\r\n.\r\n");
    static constexpr const tchar* kEndOfDataAfterLineEnd = QT(".\r\n");

    explicit DataPhaseWriter(CSMTPSocket& socket) : socket_(socket) {}
    DataPhaseWriter(const DataPhaseWriter&) = delete;
    DataPhaseWriter& operator=(const DataPhaseWriter&) = delete;

    // Text of the message; it fails as the socket's Send does.
    void Text(std::string_view wire, FailureReport report);
    // Bytes of the message; they fail as the socket's SendA does. A view of
    // nothing (a null pointer) is refused as SendA refuses it.
    void Bytes(std::string_view bytes, FailureReport report);

    // Whether a send has failed (and been reported): nothing more goes out.
    bool Failed() const { return failed_; }

    // The end of data that fits what was written so far.
    const tchar* EndOfData() const { return atLineStart_ ? kEndOfDataAfterLineEnd : kEndOfData; }
    // Sends the end of data (EndOfData), then what is still gathered. True
    // when every piece went out.
    bool Finish(FailureReport report);

    // The dot rule: appends `text` to `out` (when there is one) with every
    // "." that begins a line doubled. `atLineStart` says whether the first
    // byte begins a line, and after the call whether the next one does (the
    // first byte of the data phase does; so does every byte after a LF).
    // Returns the number of dots doubled.
    static size_t Stuff(std::string_view text, bool& atLineStart, std::string* out);

    // The bytes the data phase of `message` takes as this writer sends it,
    // up to the end of data's "." line (the line end before it included):
    // what SIZE declares. The attachments' text is counted from their sizes
    // (Base64 lines never begin with ".").
    static uint64_t DataSize(const CSMTPMessage& message,
                             const std::vector<CSMTPMessage::WirePiece>& pieces);

private:
    struct Piece {
        uint64_t end;  // offset in the data just past the piece
        bool text;
        FailureReport report;
    };

    void Write(std::string_view bytes, bool text, FailureReport report);
    bool Flush();
    // Sends the next `bytes` of the data; after a failure reports the piece
    // that held the first byte not sent.
    bool Send(std::string_view bytes);

    CSMTPSocket& socket_;
    std::vector<Piece> pieces_;  // not yet wholly sent
    std::string gathered_;
    std::string doubled_;      // large content with its dots doubled
    uint64_t sent_ = 0;        // bytes of the data that have gone out
    uint64_t written_ = 0;     // bytes of the data written so far
    bool atLineStart_ = true;  // the next byte written begins a line
    bool failed_ = false;
};

}  // namespace quor
