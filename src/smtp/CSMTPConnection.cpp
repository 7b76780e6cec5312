#include "smtp/CSMTPConnection.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "diag/CEventLogReporter.h"
#include "message/Charset.h"
#include "message/HeaderText.h"
#include "message/WireHeader.h"
#include "platform/SystemCalls.h"
#include "smtp/DataPhaseWriter.h"
#include "smtp/ReplyBuffer.h"
#include "text/TextConversion.h"

namespace quor {

namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr const tchar* kQuit = QT("QUIT\r\n");
constexpr const tchar* kProbe = QT("GARBAGE\r\n");
constexpr const tchar* kData = QT("DATA\r\n");
constexpr const tchar* kEndOfData = QT("\r\n.\r\n");
// The end of data after data that already ends with a line end.
constexpr const tchar* kEndOfDataAfterLineEnd = QT(".\r\n");

// Room for the local host name, as the socket library returns it.
constexpr int kHostNameSize = 100;
// So a name that fits is never longer than the 255 characters of a domain
// name (RFC 1035 section 2.3.4).
static_assert(kHostNameSize - 1 <= 255);

bool IsLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `name` is a domain that HELO and EHLO may carry (RFC 5321 section
// 4.1.2, with the label limit of RFC 1035): labels of letters, digits and
// hyphens, none empty, none longer than 63, none beginning or ending with a
// hyphen; and, as RFC 1123 section 2.1 has it, a last label that is not all
// digits, so that no name passes for an IPv4 address.
bool IsDomainName(std::string_view name) {
    size_t start = 0;
    for (;;) {
        const size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        bool allDigits = true;
        for (const char c : label) {
            if (!IsLetterOrDigit(c) && c != '-') return false;
            allDigits = allDigits && c >= '0' && c <= '9';
        }
        if (dot == name.size()) return !allDigits;
        start = dot + 1;
    }
}

// "[a.b.c.d]", the address literal of RFC 5321 section 4.1.3.
tstring AddressLiteral(const sys::SockAddrIn& address) {
    unsigned char octets[4];
    std::memcpy(octets, &address.sin_addr, sizeof octets);
    tstring literal = QT("[");
    for (size_t i = 0; i < sizeof octets; ++i) {
        if (i > 0) literal += QT('.');
        const unsigned value = octets[i];
        if (value >= 100) literal += static_cast<tchar>(QT('0') + value / 100);
        if (value >= 10) literal += static_cast<tchar>(QT('0') + value / 10 % 10);
        literal += static_cast<tchar>(QT('0') + value % 10);
    }
    return literal + QT("]");
}

bool FailedToSend(const tchar* command) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::MessageSend: Failed to send ('%s') command."), command);
    return false;
}

bool UnexpectedResponse(const tchar* command) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::MessageSend: Unexpected response was received for "
                        "('%s') command."),
                     command);
    return false;
}

// The recipient lists in the order their RCPT commands go out, each with
// the word its reports name it by.
struct RecipientList {
    CSMTPAddressList CSMTPMessage::*list;
    const tchar* word;
};
const RecipientList kRecipientLists[] = {{&CSMTPMessage::To, QT("")},
                                         {&CSMTPMessage::Cc, QT("copy ")},
                                         {&CSMTPMessage::Bcc, QT("blind copy ")}};

}  // namespace

CSMTPConnection::CSMTPConnection() = default;

// "localhost" when the system gives no name, or one that cannot stand in a
// command line; the name when it is a domain; else the address literal of
// the socket's local address (a host named "bad_host" is refused by servers
// that check HELO), or "localhost" again when the system gives no address.
tstring CSMTPConnection::LocalHostName() const {
    char name[kHostNameSize] = {};
    const bool known = sys::SystemCalls().gethostname(name, kHostNameSize) == 0;
    name[kHostNameSize - 1] = '\0';
    if (!known || name[0] == '\0' || std::strpbrk(name, "\r\n") != nullptr) return QT("localhost");
    if (IsDomainName(name)) return FromSystem(name);
    sys::SockAddrIn local;
    return socket_.LocalAddress(local) ? AddressLiteral(local) : QT("localhost");
}

CSMTPConnection::~CSMTPConnection() {
    if (connected_) Disconnect();
}

bool CSMTPConnection::SendCommand(tstring_view command) {
    // Replies come only to commands: anything still waiting now came unasked
    // and must not pass for the reply to this one.
    socket_.DiscardPending();
    return socket_.Send(command.data(), static_cast<int>(command.size()));
}

bool CSMTPConnection::OpenSocket(const tchar* host, int port) {
    if (!host || host[0] == 0) {
        ReportError(QT("CSMTPConnection::Connect: Hostname parameter is empty."));
        return false;
    }
    if (!socket_.Create()) {
        ReportError(QT("CSMTPConnection::Connect: Failed to create client socket connection."));
        return false;
    }
    if (!socket_.Connect(host, port)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to connect to SMTP server ('%s') on "
                            "port (%d)."),
                         host, port);
        return false;
    }
    return true;
}

bool CSMTPConnection::Connect(const tchar* host, int port) {
    if (!OpenSocket(host, port) || !Greet(host, port)) return false;
    heloName_ = LocalHostName();
    return ConnectCommand(QT("HELO ") + heloName_ + kLineEnd, 250);
}

bool CSMTPConnection::Greet(const tchar* host, int port) {
    // From here on every failure says QUIT.
    connected_ = true;
    if (CheckResponse(220)) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Unexpected response was received for login "
                        "command on SMTP Server ('%s') on port (%d)."),
                     host, port);
    Disconnect();
    return false;
}

bool CSMTPConnection::ConnectCommand(const tstring& command, int expectedCode,
                                     std::span<tchar> reply) {
    if (!SendCommand(command)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to send ('%s') command."),
                         command.c_str());
        Disconnect();
        return false;
    }
    const bool answered = reply.empty() ? CheckResponse(expectedCode)
                                        : ReadResponse(reply.data(), static_cast<int>(reply.size()),
                                                       kLineEnd, expectedCode);
    if (answered) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Unexpected response was received for ('%s') "
                        "command."),
                     command.c_str());
    Disconnect();
    return false;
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
        ReportError(QT("CSMTPConnection::SendRCPTCommand: Recipient email address is empty."));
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

bool CSMTPConnection::CheckResponse(int expectedCode, const ReplyLimits& limits) {
    tchar buffer[ResponseBufferSize] = {};
    return ReadResponse(buffer, ResponseBufferSize, kLineEnd, expectedCode, limits);
}

bool CSMTPConnection::ReadFailed(ReadFailure why, const ReplyBuffer& reply, uint32_t limit) {
    // What arrived is kept as the last command response.
    lastCommandResponse_.assign(reply.Text());
    const tchar* held = lastCommandResponse_.c_str();
    const int seconds = static_cast<int>(limit / 1000);
    switch (why) {
        case ReadFailure::Silence:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Timeout error (current timeout = "
                                "%d seconds).\r\nLast command response: '%s'"),
                             seconds, held);
            break;
        case ReadFailure::Total:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Timeout error (reply not complete "
                                "after %d seconds).\r\nLast command response: '%s'"),
                             seconds, held);
            break;
        case ReadFailure::Readiness:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: IsReadable failed.\r\nLast "
                                "command response: '%s'"),
                             held);
            break;
        case ReadFailure::Receive:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Socket error occurred while "
                                "receiving.\r\nLast command response: '%s'"),
                             held);
            break;
    }
    return false;
}

bool CSMTPConnection::ReceiveReply(ReplyBuffer& reply, ReplyLimits limits) {
    const sys::Dword begun = sys::SystemCalls().GetTickCount();
    sys::Dword lastArrival = begun;
    bool receiving = true;  // false once the peer has closed or no more may be taken
    for (;;) {
        const sys::Dword now = sys::SystemCalls().GetTickCount();
        const uint32_t silent = now - lastArrival, taken = now - begun;
        if (silent > limits.silence) return ReadFailed(ReadFailure::Silence, reply, limits.silence);
        if (taken > limits.total) return ReadFailed(ReadFailure::Total, reply, limits.total);
        // Enough to be past a limit when nothing comes.
        const uint32_t wait = std::min(limits.silence - silent, limits.total - taken) + 1;
        if (receiving) {
            reply.MakeRoom();
            receiving = reply.Room() > 0 && reply.Brought() < MaxReplySize;
        }
        if (!receiving) {
            sys::SystemCalls().Sleep(wait);  // nothing more will be taken: wait out the time
            continue;
        }
        bool readable = false;
        if (!socket_.IsReadable(readable, wait)) return ReadFailed(ReadFailure::Readiness, reply);
        if (!readable) continue;
        char bytes[ResponseBufferSize];
        const int received =
            socket_.ReceiveBytes(bytes, std::min(reply.Room(), static_cast<int>(sizeof bytes)));
        if (received == CSMTPSocket::kNothingYet) {
            // Inside TLS part of a record may have come: the server is not silent.
            if (socket_.BytesArrived()) lastArrival = sys::SystemCalls().GetTickCount();
            continue;
        }
        if (received < 0) return ReadFailed(ReadFailure::Receive, reply);
        if (received == 0) {
            // The peer has closed: nothing more can arrive, so a longer
            // silence than the usual one is pointless.
            receiving = false;
            limits.silence = std::min(limits.silence, DefaultResponseTimeout);
            continue;
        }
        reply.Add(std::string_view(bytes, static_cast<size_t>(received)));
        lastArrival = sys::SystemCalls().GetTickCount();
        if (reply.FindFinalLine()) return true;
    }
}

bool CSMTPConnection::ReadResponse(tchar* buffer, int bufferSize, const tchar* terminator,
                                   int expectedCode, const ReplyLimits& limits) {
    if (!buffer || bufferSize <= 0 || !terminator || terminator[0] == 0) {
        ReportError(
            QT("CSMTPConnection::ReadResponse: Input buffer is empty or terminating string "
               "is empty."));
        return false;
    }
    if (!connected_) {
        ReportError(
            QT("CSMTPConnection::ReadResponse: Cannot read socket response without first "
               "making a valid connection to SMTP server."));
        return false;
    }
    ReplyBuffer reply(buffer, bufferSize, terminator);
    if (!ReceiveReply(reply, limits)) return false;
    reply.CutAtFinalLine();

    // A reply without a number matches nothing.
    if (!ParseReplyCode(reply.LastLine(), responseCode_)) responseCode_ = 0;
    if (responseCode_ == expectedCode) return true;

    lastCommandResponse_.assign(reply.Text());
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::ReadResponse: Expected response (%d) does not match "
                        "received response (%d).\r\nLast command response: '%s'"),
                     expectedCode, responseCode_, lastCommandResponse_.c_str());
    return false;
}

bool CSMTPConnection::MessageSend(const CSMTPMessage& message) {
    if (!connected_) {
        ReportError(
            QT("CSMTPConnection::MessageSend: Cannot send message without first making a valid "
               "connection to SMTP server."));
        return false;
    }
    if (message.From.EmailAddress.empty()) {
        ReportError(QT("CSMTPConnection::MessageSend: Message's From address is empty."));
        return false;
    }
    if (message.To.empty()) {
        ReportError(
            QT("CSMTPConnection::MessageSend: Message's does not have any (To:) recipients."));
        return false;
    }
    if (!SendEnvelope(message)) return false;
    if (!SendCommand(kData)) return FailedToSend(kData);
    if (!CheckResponse(354)) return UnexpectedResponse(kData);
    const tchar* endOfData = kEndOfData;
    if (!SendData(message, endOfData)) return false;
    if (!CheckResponse(250, EndOfDataReplyLimits)) return UnexpectedResponse(endOfData);
    return true;
}

bool CSMTPConnection::SendEnvelope(const CSMTPMessage& message) {
    // The probe's outcome changes nothing; the lower layers report it.
    SendCommand(kProbe);
    CheckResponse(500);

    const tstring mail = QT("MAIL FROM:<") + message.From.EmailAddress + QT(">") + kLineEnd;
    if (!SendCommand(mail)) return FailedToSend(mail.c_str());
    if (!CheckResponse(250)) return UnexpectedResponse(mail.c_str());

    for (const RecipientList& kind : kRecipientLists) {
        const CSMTPAddressList& recipients = message.*kind.list;
        for (size_t index = 0; index < recipients.size(); ++index) {
            const CSMTPAddress& recipient = recipients[index];
            if (recipient.EmailAddress.empty()) {
                ReportToEventLog(kSeverityWarning, 0,
                                 QT("CSMTPConnection::MessageSend: Message %srecipient at index "
                                    "(%d) is empty."),
                                 kind.word, static_cast<int>(index));
            } else if (!SendRCPTCommand(recipient)) {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::MessageSend: Failed to send RCPT command for "
                                    "%srecipient ('%s')."),
                                 kind.word, recipient.FormatDisplay().c_str());
                return false;
            }
        }
    }
    return true;
}

bool CSMTPConnection::SendData(const CSMTPMessage& message, const tchar*& endOfData) {
    DataPhaseWriter out(socket_);
    // The header goes out encoded; its report shows it as composed.
    out.WireText(message.FormatWireHeader(), [&message] {
        const tstring header = message.FormatHeader();
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSMTPConnection::MessageSend: Failed to send the message header\r\n%s"),
            header.c_str());
    });

    const size_t attachments = message.Attachments.size();
    const auto bodyFailed = [&message] {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the message body (length "
                            "= %d)."),
                         static_cast<int>(message.Body.size()));
    };
    if (attachments > 0) {
        const tstring textPartHeader = MimeTextPartHeader(FromWire(message.BodyCharset()));
        // Reports run when the gathered data goes out: the text is kept.
        out.Text(textPartHeader, [textPartHeader] {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::MessageSend: Failed to send the message body "
                                "header\r\n%s"),
                             textPartHeader.c_str());
        });
    }
    // Quoted-printable whenever the header says so.
    const std::string body = message.WireBody();
    out.WireText(body, bodyFailed);
    // A body that ends with its own line end gets no second one: the next
    // delimiter's CR LF or the end of data's follows it directly.
    const bool lineEnded = body.empty() || body.ends_with("\r\n");

    const WireCharset charset = MessageCharset();
    for (size_t k = 0; k < attachments; ++k) {
        const CSMTPAttachment& attachment = message.Attachments[k];
        out.WireText(MimePartHeader(ToWire(attachment.HeaderTitle()), charset, k == 0 && lineEnded),
                     [&attachment, k] {
                         ReportToEventLog(kSeverityError, 0,
                                          QT("CSMTPConnection::MessageSend: Failed to send Mime "
                                             "header for attachment ('%s') at index (%d)."),
                                          attachment.FileName.c_str(), static_cast<int>(k));
                     });
        // The Base64 text goes out as it is held. A copy that could not load
        // its file again holds none: the socket refuses the null buffer, and
        // the mail fails rather than go out without the file.
        const char* encoded = attachment.EncodedText();
        out.Bytes(encoded
                      ? std::string_view(encoded, static_cast<size_t>(attachment.EncodedLength()))
                      : std::string_view(),
                  [&attachment, k] {
                      ReportToEventLog(kSeverityError, 0,
                                       QT("CSMTPConnection::MessageSend: Failed to send Mime "
                                          "encoded body of attachment ('%s') at index (%d)."),
                                       attachment.FileName.c_str(), static_cast<int>(k));
                  });
    }
    if (attachments > 0) {
        out.Text(MimeClosingDelimiter(), [] {
            ReportError(QT("CSMTPConnection::MessageSend: Failed to send Mime final boundary."));
        });
    }
    endOfData = attachments == 0 && lineEnded ? kEndOfDataAfterLineEnd : kEndOfData;
    out.Text(endOfData, [endOfData] {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the end of message "
                            "indicator ('%s')."),
                         endOfData);
    });
    return out.Finish();
}

}  // namespace quor
