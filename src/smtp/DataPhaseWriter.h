// The only way the message leaves during the data phase: pieces of text (in
// the build's character type, or already in their wire form) and raw bytes,
// each with the report to write when it cannot be sent.
//
// Small pieces are gathered and go out together, so a small mail's data
// phase is one send and no small piece waits behind an unacknowledged one;
// large content goes out straight from its own buffer, all but a short tail
// that is gathered with what follows it. When a send fails, the piece that
// held the first byte not sent is reported, as its own send would have been.
// After the first failure nothing more is sent or reported.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

    explicit DataPhaseWriter(CSMTPSocket& socket) : socket_(socket) {}
    DataPhaseWriter(const DataPhaseWriter&) = delete;
    DataPhaseWriter& operator=(const DataPhaseWriter&) = delete;

    // Text, converted for the wire; it fails as the socket's Send does.
    void Text(tstring_view text, FailureReport report);
    // Text already in its wire form; it fails as the socket's Send does.
    void WireText(std::string_view wire, FailureReport report);
    // Bytes as they are; they fail as the socket's SendA does. A view of
    // nothing (a null pointer) is refused as SendA refuses it.
    void Bytes(std::string_view bytes, FailureReport report);

    // Sends what is still gathered. True when every piece went out.
    bool Finish();

private:
    struct Piece {
        size_t end;  // offset in the data just past the piece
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
    size_t sent_ = 0;     // bytes of the data that have gone out
    size_t written_ = 0;  // bytes of the data written so far
    bool failed_ = false;
};

}  // namespace quor
