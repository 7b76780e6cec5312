// The only way the message leaves during the data phase: pieces of text (in
// the build's character type, or already in their wire form) and raw bytes,
// each with the report to write when it cannot be sent. After the first
// failure nothing more is sent or reported.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/CSMTPSocket.h"
#include "text/Text.h"

namespace quor {

class DataPhaseWriter {
public:
    // Writes the piece's own entry, after the socket's entries.
    using FailureReport = std::function<void()>;

    explicit DataPhaseWriter(CSMTPSocket& socket) : socket_(socket) {}
    DataPhaseWriter(const DataPhaseWriter&) = delete;
    DataPhaseWriter& operator=(const DataPhaseWriter&) = delete;

    // Text, converted for the wire; it fails as the socket's Send does.
    void Text(tstring_view text, const FailureReport& report);
    // Text already in its wire form; it fails as the socket's Send does.
    void WireText(std::string_view wire, const FailureReport& report);
    // Bytes as they are; they fail as the socket's SendA does (a view
    // without data, std::string_view(), as a null buffer).
    void Bytes(std::string_view bytes, const FailureReport& report);

    // True when every piece went out.
    bool Finish() const { return !failed_; }

private:
    CSMTPSocket& socket_;
    bool failed_ = false;
};

}  // namespace quor
