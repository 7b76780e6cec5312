#include "smtp/CSMTPConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "message/HeaderText.h"
#include "message/QuotedPrintable.h"
#include "platform/SystemCalls.h"
#if QUOR_WIDE
#include "text/TextConversion.h"
#endif

namespace quor {

namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr const tchar* kQuit = QT("QUIT\r\n");
constexpr const tchar* kProbe = QT("GARBAGE\r\n");
constexpr const tchar* kData = QT("DATA\r\n");
constexpr const tchar* kEndOfData = QT("\r\n.\r\n");
constexpr const tchar* kTextPartHeader =
    QT("\r\n--#BOUNDARY#\r\nContent-Type: text/plain; charset=us-ascii\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
constexpr const tchar* kClosingDelimiter = QT("\r\n--#BOUNDARY#--");

// Room for the local host name, as the socket library returns it.
constexpr int kHostNameSize = 100;

void Report(const tchar* text) { ReportToEventLog(kSeverityError, 0, QT("%s"), text); }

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

// The decimal number in the first three characters of `line` (white space
// before them skipped, an optional sign counted among them). False when
// there is none.
bool ParseReplyCode(tstring_view line, int& code) {
    size_t at = 0;
    while (at < line.size() && IsSpace(line[at])) ++at;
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

// The local host name for HELO: "localhost" when the system gives none, or
// one that cannot stand in a command line.
tstring LocalHostName() {
    char name[kHostNameSize] = {};
    const bool known = sys::SystemCalls().gethostname(name, kHostNameSize) == 0;
    name[kHostNameSize - 1] = '\0';
    if (!known || name[0] == '\0' || std::strpbrk(name, "\r\n") != nullptr) return QT("localhost");
#if QUOR_WIDE
    return AnsiToWide(name);
#else
    return name;
#endif
}

}  // namespace

CSMTPConnection::CSMTPConnection() = default;

CSMTPConnection::~CSMTPConnection() {
    if (connected_) Disconnect();
}

bool CSMTPConnection::SendText(const tstring& text) {
    return socket_.Send(text.c_str(), static_cast<int>(text.size()));
}

bool CSMTPConnection::SendCommand(tstring_view command) {
    // Replies come only to commands: anything still waiting now came unasked
    // and must not pass for the reply to this one.
    socket_.DiscardPending();
    return socket_.Send(command.data(), static_cast<int>(command.size()));
}

bool CSMTPConnection::SendQuotedPrintable(const tstring& text) {
    // Encoded from the bytes the text stands for on the wire; the result is
    // plain ASCII, so it goes out through Send like every other text.
#if QUOR_WIDE
    const std::string encoded = EncodeQuotedPrintable(WideToAnsi(text.c_str()));
    return SendText(tstring(encoded.begin(), encoded.end()));
#else
    return SendText(EncodeQuotedPrintable(text));
#endif
}

bool CSMTPConnection::Connect(const tchar* host, int port) {
    if (!host || host[0] == 0) {
        Report(QT("CSMTPConnection::Connect: Hostname parameter is empty."));
        return false;
    }
    if (!socket_.Create()) {
        Report(QT("CSMTPConnection::Connect: Failed to create client socket connection."));
        return false;
    }
    if (!socket_.Connect(host, port)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to connect to SMTP server ('%s') on "
                            "port (%d)."),
                         host, port);
        return false;
    }
    // From here on every failure says QUIT.
    connected_ = true;

    if (!CheckResponse(220)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Unexpected response was received for login "
                            "command on SMTP Server ('%s') on port (%d)."),
                         host, port);
        Disconnect();
        return false;
    }

    const tstring helo = QT("HELO ") + LocalHostName() + kLineEnd;
    if (!SendCommand(helo)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to send ('%s') command."),
                         helo.c_str());
        Disconnect();
        return false;
    }
    if (!CheckResponse(250)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Unexpected response was received for ('%s') "
                            "command."),
                         helo.c_str());
        Disconnect();
        return false;
    }
    return true;
}

bool CSMTPConnection::Disconnect() {
    bool result = false;
    if (connected_) {
        if (!SendCommand(kQuit)) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Failed to send ('%s') command."),
                             kQuit);
        }
        result = CheckResponse(221);
        if (!result) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Unexpected response was received for "
                                "('%s') command."),
                             kQuit);
        }
        connected_ = false;
    }
    socket_.Close();
    return result;
}

bool CSMTPConnection::SendRCPTCommand(const CSMTPAddress& address) {
    if (address.EmailAddress.empty()) {
        Report(QT("CSMTPConnection::SendRCPTCommand: Recipient email address is empty."));
        return false;
    }
    const tstring command = QT("RCPT TO:<") + address.EmailAddress + QT(">") + kLineEnd;
    if (!SendCommand(command)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::SendRCPTCommand: Failed to send ('%s') command."),
                         command.c_str());
        return false;
    }
    if (!CheckResponse(250)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::SendRCPTCommand: Unexpected response was received "
                            "for ('%s') command."),
                         command.c_str());
        return false;
    }
    return true;
}

bool CSMTPConnection::CheckResponse(int expectedCode) {
    tchar buffer[ResponseBufferSize] = {};
    return ReadResponse(buffer, ResponseBufferSize, kLineEnd, expectedCode);
}

// Looks at the complete lines from `lineStart` on. When the last line of a
// reply is among them, cuts the buffer at that line's end (whatever came
// after it is dropped), stores the reply's length and returns true;
// otherwise moves `lineStart` past the complete continuation lines.
bool CSMTPConnection::ReplyIsComplete(tchar* buffer, int& held, int& lineStart,
                                      tstring_view terminator, int& replyLength) const {
    const tstring_view text(buffer, static_cast<size_t>(held));
    for (;;) {
        const size_t end = text.find(terminator, static_cast<size_t>(lineStart));
        if (end == tstring_view::npos) return false;
        const tstring_view line = text.substr(static_cast<size_t>(lineStart),
                                              end - static_cast<size_t>(lineStart));
        if (!IsContinuationLine(line)) {
            replyLength = static_cast<int>(end);
            buffer[end] = 0;
            held = replyLength;
            return true;
        }
        lineStart = static_cast<int>(end + terminator.size());
    }
}

bool CSMTPConnection::ReadResponse(tchar* buffer, int bufferSize, const tchar* terminator,
                                   int expectedCode) {
    if (!buffer || bufferSize <= 0 || !terminator || terminator[0] == 0) {
        Report(QT("CSMTPConnection::ReadResponse: Input buffer is empty or terminating string is "
                  "empty."));
        return false;
    }
    if (!connected_) {
        Report(QT("CSMTPConnection::ReadResponse: Cannot read socket response without first "
                  "making a valid connection to SMTP server."));
        return false;
    }

    const auto& calls = sys::SystemCalls();
    const tstring_view lineEnd(terminator);
    int held = 0;       // units in the buffer, the NUL after them not counted
    int lineStart = 0;  // where the line that has not yet ended begins
    int total = 0;      // units this reply has brought, lines dropped included
    bool receiving = true;  // false once the peer has closed or no more may be taken
    buffer[0] = 0;

    enum class Failure { Timeout, Readiness, Receive };
    auto fail = [&](Failure failure) {
        lastCommandResponse_.assign(buffer, static_cast<size_t>(held));
        const tchar* text = lastCommandResponse_.c_str();
        switch (failure) {
            case Failure::Timeout:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::ReadResponse: Timeout error (current timeout "
                                    "= %d seconds).\r\nLast command response: '%s'"),
                                 static_cast<int>(responseTimeout_ / 1000), text);
                break;
            case Failure::Readiness:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::ReadResponse: IsReadable failed.\r\nLast "
                                    "command response: '%s'"),
                                 text);
                break;
            case Failure::Receive:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::ReadResponse: Socket error occurred while "
                                    "receiving.\r\nLast command response: '%s'"),
                                 text);
                break;
        }
        return false;
    };

    sys::Dword start = calls.GetTickCount();
    int replyLength = 0;
    for (;;) {
        const sys::Dword elapsed = calls.GetTickCount() - start;
        if (elapsed > responseTimeout_) return fail(Failure::Timeout);
        // Enough to be past the limit when nothing comes.
        const uint32_t wait = responseTimeout_ - elapsed + 1;

        if (receiving && held == bufferSize - 1 && lineStart > 0) {
            // Full with a long reply: its earlier complete lines make room.
            std::char_traits<tchar>::move(buffer, buffer + lineStart,
                                          static_cast<size_t>(held - lineStart));
            held -= lineStart;
            lineStart = 0;
            buffer[held] = 0;
        }
        if (held == bufferSize - 1 || total >= MaxReplySize) receiving = false;
        if (!receiving) {
            // Nothing more will be taken: wait out the time without polling.
            calls.Sleep(wait);
            continue;
        }

        bool readable = false;
        if (!socket_.IsReadable(readable, wait)) return fail(Failure::Readiness);
        if (!readable) continue;

        const int room = bufferSize - 1 - held;
        // The 16-bit Receive stores a NUL after what it received and takes
        // one unit less than it is given; the NUL goes where ours would.
        const int received = socket_.Receive(buffer + held, kWideBuild ? room + 1 : room);
        if (received < 0) return fail(Failure::Receive);
        if (received == 0) {
            receiving = false;  // the peer has closed: nothing more can arrive
            continue;
        }
        held += received;
        total += received;
        buffer[held] = 0;
        start = calls.GetTickCount();
        if (ReplyIsComplete(buffer, held, lineStart, lineEnd, replyLength)) break;
    }

    const tstring_view lastLine =
        tstring_view(buffer, static_cast<size_t>(replyLength)).substr(static_cast<size_t>(lineStart));
    // A reply without a number matches nothing.
    if (!ParseReplyCode(lastLine, responseCode_)) responseCode_ = 0;
    if (responseCode_ == expectedCode) return true;

    lastCommandResponse_.assign(buffer, static_cast<size_t>(replyLength));
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::ReadResponse: Expected response (%d) does not match "
                        "received response (%d).\r\nLast command response: '%s'"),
                     expectedCode, responseCode_, lastCommandResponse_.c_str());
    return false;
}

bool CSMTPConnection::MessageSend(const CSMTPMessage& message) {
    if (!connected_) {
        Report(QT("CSMTPConnection::MessageSend: Cannot send message without first making a valid "
                  "connection to SMTP server."));
        return false;
    }
    if (message.From.EmailAddress.empty()) {
        Report(QT("CSMTPConnection::MessageSend: Message's From address is empty."));
        return false;
    }
    if (message.To.empty()) {
        Report(QT("CSMTPConnection::MessageSend: Message's does not have any (To:) recipients."));
        return false;
    }

    auto failedToSend = [](const tchar* command) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send ('%s') command."),
                         command);
        return false;
    };
    auto unexpectedResponse = [](const tchar* command) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Unexpected response was received for "
                            "('%s') command."),
                         command);
        return false;
    };

    // The probe's outcome changes nothing; the lower layers report it.
    SendCommand(kProbe);
    CheckResponse(500);

    const tstring mail = QT("MAIL FROM:<") + message.From.EmailAddress + QT(">") + kLineEnd;
    if (!SendCommand(mail)) return failedToSend(mail.c_str());
    if (!CheckResponse(250)) return unexpectedResponse(mail.c_str());

    enum class ListKind { To, Cc, Bcc };
    auto reportEmpty = [](ListKind kind, int index) {
        switch (kind) {
            case ListKind::To:
                ReportToEventLog(kSeverityWarning, 0,
                                 QT("CSMTPConnection::MessageSend: Message recipient at index (%d) "
                                    "is empty."),
                                 index);
                break;
            case ListKind::Cc:
                ReportToEventLog(kSeverityWarning, 0,
                                 QT("CSMTPConnection::MessageSend: Message copy recipient at index "
                                    "(%d) is empty."),
                                 index);
                break;
            case ListKind::Bcc:
                ReportToEventLog(kSeverityWarning, 0,
                                 QT("CSMTPConnection::MessageSend: Message blind copy recipient at "
                                    "index (%d) is empty."),
                                 index);
                break;
        }
    };
    auto reportRefused = [](ListKind kind, const tstring& display) {
        switch (kind) {
            case ListKind::To:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::MessageSend: Failed to send RCPT command for "
                                    "recipient ('%s')."),
                                 display.c_str());
                break;
            case ListKind::Cc:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::MessageSend: Failed to send RCPT command for "
                                    "copy recipient ('%s')."),
                                 display.c_str());
                break;
            case ListKind::Bcc:
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::MessageSend: Failed to send RCPT command for "
                                    "blind copy recipient ('%s')."),
                                 display.c_str());
                break;
        }
    };
    const std::pair<ListKind, const CSMTPAddressList*> lists[] = {
        {ListKind::To, &message.To}, {ListKind::Cc, &message.Cc}, {ListKind::Bcc, &message.Bcc}};
    for (const auto& [kind, addresses] : lists) {
        for (size_t index = 0; index < addresses->size(); ++index) {
            const CSMTPAddress& recipient = (*addresses)[index];
            if (recipient.EmailAddress.empty()) {
                reportEmpty(kind, static_cast<int>(index));
                continue;
            }
            if (!SendRCPTCommand(recipient)) {
                reportRefused(kind, recipient.FormatDisplay());
                return false;
            }
        }
    }

    if (!SendCommand(kData)) return failedToSend(kData);
    if (!CheckResponse(354)) return unexpectedResponse(kData);

    const tstring header = message.FormatHeader();
    if (!SendText(header)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the message header\r\n%s"),
                         header.c_str());
        return false;
    }

    const size_t attachments = message.Attachments.size();
    if (attachments > 0 && !socket_.Send(kTextPartHeader, static_cast<int>(TextLength(kTextPartHeader)))) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the message body "
                            "header\r\n%s"),
                         kTextPartHeader);
        return false;
    }

    // With attachments the body is the text part, labelled quoted-printable,
    // so it goes out encoded: an "=" in it must reach the reader as "=".
    if (!(attachments > 0 ? SendQuotedPrintable(message.Body) : SendText(message.Body))) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the message body (length "
                            "= %d)."),
                         static_cast<int>(message.Body.size()));
        return false;
    }

    for (size_t k = 0; k < attachments; ++k) {
        const CSMTPAttachment& attachment = message.Attachments[k];
        const tstring title = MimeParameterValue(attachment.HeaderTitle());
        const tstring partHeader =
            QT("\r\n\r\n--#BOUNDARY#\r\nContent-Type: application/octet-stream; name=") + title +
            kLineEnd + QT("Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
                          "filename=") +
            title + kLineEnd + kLineEnd;
        if (!SendText(partHeader)) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::MessageSend: Failed to send Mime header for "
                                "attachment ('%s') at index (%d)."),
                             attachment.FileName.c_str(), static_cast<int>(k));
            return false;
        }
        // The Base64 text goes out as it is held, in one piece.
        const char* encoded = attachment.EncodedText();
        if (!socket_.SendA(encoded ? encoded : "", encoded ? attachment.EncodedLength() : 0)) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::MessageSend: Failed to send Mime encoded body of "
                                "attachment ('%s') at index (%d)."),
                             attachment.FileName.c_str(), static_cast<int>(k));
            return false;
        }
    }

    if (attachments > 0 &&
        !socket_.Send(kClosingDelimiter, static_cast<int>(TextLength(kClosingDelimiter)))) {
        Report(QT("CSMTPConnection::MessageSend: Failed to send Mime final boundary."));
        return false;
    }

    if (!socket_.Send(kEndOfData, static_cast<int>(TextLength(kEndOfData)))) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the end of message "
                            "indicator ('%s')."),
                         kEndOfData);
        return false;
    }
    if (!CheckResponse(250)) return unexpectedResponse(kEndOfData);
    return true;
}

}  // namespace quor
