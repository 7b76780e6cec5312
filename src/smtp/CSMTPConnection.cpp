#include "smtp/CSMTPConnection.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "message/AttachmentBody.h"
#include "net/AddressText.h"
#include "platform/SystemCalls.h"
#include "platform/TextConversion.h"
#include "smtp/DataPhaseWriter.h"
#include "smtp/ReplyBuffer.h"

namespace quor {

namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr const tchar* kQuit = QT("QUIT\r\n");
constexpr const tchar* kProbe = QT("GARBAGE\r\n");
constexpr const tchar* kData = QT("DATA\r\n");
constexpr const tchar* kEndOfDataAfterLineEnd = DataPhaseWriter::kEndOfDataAfterLineEnd;

tstring Decimal(uint64_t value) {
    const std::string digits = std::to_string(value);
    return tstring(digits.begin(), digits.end());
}

// Each block of data may go this long without the server taking a byte:
// the socket's send waits as long as the table of limits says.
static_assert(sys::kSendStallMilliseconds == limits::kSendProgress);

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

tstring RcptCommand(const CSMTPAddress& address) {
    return QT("RCPT TO:<") + address.EmailAddress + QT(">") + kLineEnd;
}

bool RcptNotSent(const tstring& command) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::SendRCPTCommand: Failed to send ('%s') command."),
                     command.c_str());
    return false;
}

bool RcptRefused(const tstring& command) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::SendRCPTCommand: Unexpected response was received "
                        "for ('%s') command."),
                     command.c_str());
    return false;
}

void RecipientFailed(const RecipientList& kind, const CSMTPAddress& recipient) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::MessageSend: Failed to send RCPT command for "
                        "%srecipient ('%s')."),
                     kind.word, recipient.FormatDisplay().c_str());
}

void RecipientEmpty(const RecipientList& kind, size_t index) {
    ReportToEventLog(kSeverityWarning, 0,
                     QT("CSMTPConnection::MessageSend: Message %srecipient at index "
                        "(%d) is empty."),
                     kind.word, static_cast<int>(index));
}

// Hands the bytes of a reply to `reply` a line at a time, so that complete
// continuation lines make room for the lines after them.
void FillReply(ReplyBuffer& reply, std::string_view bytes, std::string_view terminator) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find(terminator, at);
        const size_t next = end == std::string_view::npos ? bytes.size() : end + terminator.size();
        // (Bytes never convert to more units than there are bytes.)
        reply.MakeRoom(static_cast<int>(next - at));
        reply.Add(bytes.substr(at, next - at));
        reply.FindFinalLine();
        at = next;
    }
}

// The system's canonical name for the host named `name` (getaddrinfo's
// ai_canonname); empty when the lookup fails or gives none.
std::string CanonicalName(const char* name) {
    auto& calls = sys::SystemCalls();
    sys::AddrInfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = sys::kAiCanonName;
    hints.ai_family = sys::kAfUnspec;
    hints.ai_socktype = sys::kSockStream;
    sys::AddrInfo* found = nullptr;
    std::string canonical;
    if (calls.getaddrinfo(name, nullptr, &hints, &found) == 0 && found && found->ai_canonname)
        canonical = found->ai_canonname;
    calls.freeaddrinfo(found);
    return canonical;
}

// A domain with a dot that HELO may carry: a fully qualified name (RFC 5321
// section 4.1.1.1), which servers that check HELO want.
bool IsQualifiedDomain(const std::string& name) {
    return name.find('.') != std::string::npos && IsDomainName(name);
}

// The status of a read that ended without its reply: what may pass, but
// for a reply too long to be one.
void RecordReadFailure(ReplyReader::Outcome why, const ReplyLimits& limits) {
    const int silence = static_cast<int>(limits.silence / 1000);
    switch (why) {
        case ReplyReader::Outcome::Complete: break;
        case ReplyReader::Outcome::Silent:
            if (CallStatus::Answering() == CallStatus::Subject::Greeting) {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("Timeout: no greeting from the server within %d s"), silence);
            } else {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("Timeout: no reply from the server within %d s"), silence);
            }
            break;
        case ReplyReader::Outcome::Overdue:
            CallStatus::Failed(421, QT("4.4.2"),
                               QT("Timeout: the reply was not complete after %d s"),
                               static_cast<int>(limits.total / 1000));
            break;
        case ReplyReader::Outcome::Readiness:
        case ReplyReader::Outcome::Receive:
            CallStatus::Failed(421, QT("4.4.2"), QT("Connection lost while reading the reply"));
            break;
        case ReplyReader::Outcome::Closed:
            if (CallStatus::Answering() == CallStatus::Subject::Greeting) {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("The server closed the connection before its greeting"));
            } else {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("The server closed the connection before its reply"));
            }
            break;
        case ReplyReader::Outcome::TooLong:
            CallStatus::Failed(554, QT("5.5.0"), QT("The reply is longer than %d bytes"),
                               CSMTPConnection::kMaxReplySize);
            break;
    }
}

}  // namespace

CSMTPConnection::CSMTPConnection() = default;

// The host's fully qualified name: the system's canonical name for the name
// gethostname gives, or that name itself when it is qualified and the lookup
// gives nothing qualified; else the address literal of the socket's local
// address ("[192.0.2.7]", "[IPv6:2001:db8::7]"); "localhost" when the system
// gives no address either. Looked up once per connection.
tstring CSMTPConnection::LocalHostName() const {
    if (!localName_.empty()) return localName_;
    char name[kHostNameSize] = {};
    const bool known = sys::SystemCalls().gethostname(name, kHostNameSize) == 0;
    name[kHostNameSize - 1] = '\0';
    if (known && name[0] != '\0' && std::strpbrk(name, "\r\n") == nullptr) {
        const std::string canonical = CanonicalName(name);
        if (IsQualifiedDomain(canonical)) return localName_ = FromSystem(canonical);
        if (IsQualifiedDomain(name)) return localName_ = FromSystem(name);
    }
    sys::SockAddrStorage local;
    int length = 0;
    if (!socket_.LocalAddress(local, length)) return QT("localhost");
    const std::string literal =
        AddressLiteral(reinterpret_cast<const sys::SockAddr*>(&local), length);
    if (literal.empty()) return QT("localhost");
    return localName_ = FromSystem(literal);
}

CSMTPConnection::~CSMTPConnection() {
    if (connected_) Disconnect();
}

bool CSMTPConnection::SendCommand(tstring_view command) {
    // Replies come only to commands, and every one asked for has been read:
    // anything still waiting now came unasked and must not pass for the
    // reply to this one.
    reader_.Discard();
    return socket_.Send(command.data(), static_cast<int>(command.size()));
}

bool CSMTPConnection::OpenSocket(const tchar* host, int port) {
    outOfStep_ = false;
    reader_.Discard();
    if (!host || host[0] == 0) {
        ReportError(QT("CSMTPConnection::Connect: Hostname parameter is empty."));
        return false;
    }
    localName_.clear();  // the new connection's own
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
    lastStepSucceeded_ = false;
    pipelining_ = false;  // HELO offers nothing
    sizeOffered_ = false;
    abandoned_ = false;
    if (!OpenSocket(host, port) || !Greet(host, port)) return false;
    if (smtpUtf8Wanted_) return lastStepSucceeded_ = ExtendedHello();
    heloName_ = LocalHostName();
    return lastStepSucceeded_ = ConnectCommand(QT("HELO ") + heloName_ + kLineEnd, 250);
}

bool CSMTPConnection::Greet(const tchar* host, int port) {
    // From here on every failure says QUIT.
    connected_ = true;
    CallStatus::Answering(CallStatus::Subject::Greeting);
    const bool greeted = CheckResponse(220, limits::kGreeting);
    CallStatus::Answering(CallStatus::Subject::Session);
    if (greeted) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Unexpected response was received for login "
                        "command on SMTP Server ('%s') on port (%d)."),
                     host, port);
    Disconnect();
    return false;
}

bool CSMTPConnection::ConnectCommand(const tstring& command, int expectedCode,
                                     std::span<tchar> reply, const ReplyLimits& within) {
    if (!SendCommand(command)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to send ('%s') command."),
                         command.c_str());
        Disconnect();
        return false;
    }
    const bool answered = reply.empty() ? CheckResponse(expectedCode, within)
                                        : ReadResponse(reply.data(), static_cast<int>(reply.size()),
                                                       kLineEnd, expectedCode, within);
    if (answered) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Unexpected response was received for ('%s') "
                        "command."),
                     command.c_str());
    Disconnect();
    return false;
}

bool CSMTPConnection::Disconnect() {
    // A session ended on purpose inside the data phase has nothing to QUIT.
    bool result = std::exchange(abandoned_, false);
    // After a failed read the session is out of step: a reply still due
    // would be read as QUIT's, so the connection just closes (as Postfix's
    // client does after a time-out).
    if (connected_ && !outOfStep_) {
        if (!SendCommand(kQuit)) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Failed to send ('%s') command."),
                             kQuit);
        }
        result = CheckResponse(221, lastStepSucceeded_ ? limits::kQuit : kQuitAfterFailureLimits);
        if (!result) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Unexpected response was received for "
                                "('%s') command."),
                             kQuit);
        }
    }
    connected_ = false;
    outOfStep_ = false;
    lastStepSucceeded_ = false;
    pipelining_ = false;
    sizeOffered_ = false;
    reader_.Discard();
    socket_.Close();
    return result;
}

bool CSMTPConnection::SendRCPTCommand(const CSMTPAddress& address) {
    if (address.EmailAddress.empty()) {
        ReportError(QT("CSMTPConnection::SendRCPTCommand: Recipient email address is empty."));
        return false;
    }
    const tstring command = RcptCommand(address);
    if (!SendAddressCommand(command)) return RcptNotSent(command);
    CallStatus::Answering(CallStatus::Subject::Recipient);
    const bool accepted = CheckResponse(250, limits::kRcpt);
    CallStatus::Answering(CallStatus::Subject::Session);
    return accepted || RcptRefused(command);
}

bool CSMTPConnection::CheckResponse(int expectedCode, const ReplyLimits& limits) {
    return CheckReply(expectedCode, limits, ReadEntries::All);
}

bool CSMTPConnection::CheckReply(int expectedCode, const ReplyLimits& limits, ReadEntries entries) {
    tchar buffer[kResponseBufferSize] = {};
    return ReadReply(buffer, kResponseBufferSize, kLineEnd, expectedCode, limits, entries);
}

bool CSMTPConnection::ReadFailed(ReplyReader::Outcome why, const ReplyBuffer& reply,
                                 const ReplyLimits& limits, ReadEntries entries) {
    // What arrived is kept as the last command response; whatever else was
    // due cannot be told from a later reply any more.
    outOfStep_ = true;
    lastCommandResponse_.assign(reply.Text());
    if (entries == ReadEntries::None) return false;
    RecordReadFailure(why, limits);
    const tchar* held = lastCommandResponse_.c_str();
    switch (why) {
        case ReplyReader::Outcome::Complete: break;
        case ReplyReader::Outcome::Silent:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Timeout error (current timeout = "
                                "%d seconds).\r\nLast command response: '%s'"),
                             static_cast<int>(limits.silence / 1000), held);
            break;
        case ReplyReader::Outcome::Overdue:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Timeout error (reply not complete "
                                "after %d seconds).\r\nLast command response: '%s'"),
                             static_cast<int>(limits.total / 1000), held);
            break;
        case ReplyReader::Outcome::Readiness:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: IsReadable failed.\r\nLast "
                                "command response: '%s'"),
                             held);
            break;
        case ReplyReader::Outcome::Receive:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Socket error occurred while "
                                "receiving.\r\nLast command response: '%s'"),
                             held);
            break;
        case ReplyReader::Outcome::Closed:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: The server closed the connection "
                                "before its reply was complete.\r\nLast command response: '%s'"),
                             held);
            break;
        case ReplyReader::Outcome::TooLong:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Reply is longer than the limit of "
                                "%d bytes.\r\nLast command response: '%s'"),
                             kMaxReplySize, held);
            break;
    }
    return false;
}

bool CSMTPConnection::ReceiveReply(ReplyBuffer& reply, const tchar* terminator,
                                   const ReplyLimits& limits, ReadEntries entries) {
    Deadline deadline(limits);
    const std::string wireTerminator = ToWire(terminator);
    std::string bytes;
    const ReplyReader::Outcome outcome =
        reader_.Read(bytes, wireTerminator, deadline, static_cast<size_t>(kMaxReplySize));
    FillReply(reply, bytes, wireTerminator);
    if (outcome == ReplyReader::Outcome::Complete) return true;
    return ReadFailed(outcome, reply, limits, entries);
}

bool CSMTPConnection::ReadResponse(tchar* buffer, int bufferSize, const tchar* terminator,
                                   int expectedCode, const ReplyLimits& limits) {
    return ReadReply(buffer, bufferSize, terminator, expectedCode, limits, ReadEntries::All);
}

bool CSMTPConnection::ReadReply(tchar* buffer, int bufferSize, const tchar* terminator,
                                int expectedCode, const ReplyLimits& limits, ReadEntries entries) {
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
    if (!ReceiveReply(reply, terminator, limits, entries)) return false;
    // (A final line longer than the buffer is held in part: it is the last.)
    if (reply.FindFinalLine()) reply.CutAtFinalLine();

    // A reply without a number matches nothing.
    if (!ParseReplyCode(reply.LastLine(), responseCode_)) responseCode_ = 0;
    if (responseCode_ == expectedCode) return true;

    lastCommandResponse_.assign(reply.Text());
    // Only a refusal that fails the step decides the call (not the probe's).
    if (entries == ReadEntries::All) CallStatus::Refused(lastCommandResponse_);
    if (entries == ReadEntries::None) return false;
    ReportToEventLog(entries == ReadEntries::All ? kSeverityError : kSeverityWarning, 0,
                     QT("CSMTPConnection::ReadResponse: Expected response (%d) does not match "
                        "received response (%d).\r\nLast command response: '%s'"),
                     expectedCode, responseCode_, lastCommandResponse_.c_str());
    return false;
}

bool CSMTPConnection::MessageSend(const CSMTPMessage& message) {
    lastStepSucceeded_ = false;
    if (!connected_ || outOfStep_) {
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
    if (!CheckSmtpUtf8(message)) return false;
    // The data as it will go out, composed once: its size is declared in MAIL
    // (SIZE, RFC 1870) and checked against the server's limit first.
    const std::vector<CSMTPMessage::WirePiece> pieces = message.WirePieces();
    declaredSize_ = DataPhaseWriter::DataSize(message, pieces);
    if (sizeOffered_ && sizeLimit_ > 0 && declaredSize_ > sizeLimit_) {
        CallStatus::Failed(552, QT("5.3.4"),
                           QT("The message's size (%s bytes) exceeds the server's limit (%s "
                              "bytes)"),
                           Decimal(declaredSize_).c_str(), Decimal(sizeLimit_).c_str());
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: The message's size (%s bytes) exceeds "
                            "the server's limit (%s bytes)."),
                         Decimal(declaredSize_).c_str(), Decimal(sizeLimit_).c_str());
        return false;
    }
    if (pipelining_) {
        if (!SendPipelinedEnvelope(message)) return false;
    } else {
        if (!SendEnvelope(message)) return false;
        if (!SendCommand(kData)) return FailedToSend(kData);
        if (!CheckResponse(354, limits::kData)) return UnexpectedResponse(kData);
    }
    // Nothing is due between the 354 and the end of data: what came with the
    // 354 was not asked for and must not pass for the end of data's reply.
    reader_.Discard();
    const tchar* endOfData = DataPhaseWriter::kEndOfData;
    if (!SendData(message, pieces, endOfData)) return false;
    tchar reply[kResponseBufferSize] = {};
    CallStatus::Answering(CallStatus::Subject::Content);
    const bool accepted =
        ReadResponse(reply, kResponseBufferSize, kLineEnd, 250, limits::kEndOfData);
    CallStatus::Answering(CallStatus::Subject::Session);
    if (!accepted) return UnexpectedResponse(endOfData);
    CallStatus::Sent(reply);
    return lastStepSucceeded_ = true;
}

bool CSMTPConnection::SendEnvelope(const CSMTPMessage& message) {
    // The probe's reply changes nothing (another code than 500 is only a
    // warning), but it must be read: a read that failed leaves the session
    // out of step, and a late reply to the probe would pass for MAIL's.
    if (SendCommand(kProbe) && !CheckReply(500, limits::kProbe, ReadEntries::MismatchAsWarning) &&
        outOfStep_)
        return UnexpectedResponse(kProbe);

    const tstring mail = MailCommand(message);
    if (!SendAddressCommand(mail)) return FailedToSend(mail.c_str());
    if (!CheckResponse(250, limits::kMail)) return UnexpectedResponse(mail.c_str());

    for (const RecipientList& kind : kRecipientLists) {
        const CSMTPAddressList& recipients = message.*kind.list;
        for (size_t index = 0; index < recipients.size(); ++index) {
            const CSMTPAddress& recipient = recipients[index];
            if (recipient.EmailAddress.empty()) {
                RecipientEmpty(kind, index);
            } else if (!SendRCPTCommand(recipient)) {
                RecipientFailed(kind, recipient);
                return false;
            }
        }
    }
    return true;
}

tstring CSMTPConnection::MailCommand(const CSMTPMessage& message) const {
    tstring command = QT("MAIL FROM:<") + message.From.EmailAddress + QT(">");
    if (sizeOffered_) command += QT(" SIZE=") + Decimal(declaredSize_);
    return command + MailParameters(message) + kLineEnd;
}

bool CSMTPConnection::SendData(const CSMTPMessage& message,
                               const std::vector<CSMTPMessage::WirePiece>& pieces,
                               const tchar*& endOfData) {
    using Kind = CSMTPMessage::WirePiece::Kind;
    DataPhaseWriter out(socket_);
    for (const CSMTPMessage::WirePiece& piece : pieces) {
        switch (piece.kind) {
            case Kind::Header:
                // The header goes out encoded; its report shows it as composed.
                out.Text(piece.text, [&message] {
                    const tstring header = message.FormatHeader();
                    ReportToEventLog(
                        kSeverityError, 0,
                        QT("CSMTPConnection::MessageSend: Failed to send the message header\r\n%s"),
                        header.c_str());
                });
                break;
            case Kind::TextPartHeader:
                // Reports run when the gathered data goes out: the text is kept.
                out.Text(piece.text, [textPartHeader = FromWire(piece.text)] {
                    ReportToEventLog(kSeverityError, 0,
                                     QT("CSMTPConnection::MessageSend: Failed to send the message "
                                        "body header\r\n%s"),
                                     textPartHeader.c_str());
                });
                break;
            case Kind::Body:
                // Quoted-printable whenever the header says so.
                out.Text(piece.text, [&message] {
                    ReportToEventLog(kSeverityError, 0,
                                     QT("CSMTPConnection::MessageSend: Failed to send the message "
                                        "body (length = %d)."),
                                     static_cast<int>(message.Body.size()));
                });
                break;
            case Kind::PartHeader: {
                const CSMTPAttachment& attachment = message.Attachments[piece.attachment];
                out.Text(piece.text, [&attachment, k = piece.attachment] {
                    ReportToEventLog(kSeverityError, 0,
                                     QT("CSMTPConnection::MessageSend: Failed to send Mime header "
                                        "for attachment ('%s') at index (%d)."),
                                     attachment.FileName.c_str(), static_cast<int>(k));
                });
                break;
            }
            case Kind::PartBody:
                if (!SendAttachmentBody(out, message.Attachments[piece.attachment],
                                        piece.attachment))
                    return false;
                break;
            case Kind::ClosingDelimiter:
                out.Text(piece.text, [] {
                    ReportError(
                        QT("CSMTPConnection::MessageSend: Failed to send Mime final boundary."));
                });
                break;
        }
    }
    endOfData = out.EndOfData();
    return out.Finish([endOfData] {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send the end of message "
                            "indicator ('%s')."),
                         endOfData);
    });
}

bool CSMTPConnection::SendAttachmentBody(DataPhaseWriter& out, const CSMTPAttachment& attachment,
                                         size_t k) {
    const auto failed = [&attachment, k] {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::MessageSend: Failed to send Mime encoded body of "
                            "attachment ('%s') at index (%d)."),
                         attachment.FileName.c_str(), static_cast<int>(k));
    };
    AttachmentBody body(attachment);
    for (;;) {
        switch (body.Next()) {
            case AttachmentBody::Step::Text:
                out.Bytes(body.Text(), failed);
                // After a failed send the rest of the file is not read.
                if (out.Failed()) return true;
                break;
            case AttachmentBody::Step::End: return true;
            case AttachmentBody::Step::Missing:
                // A copy that could not load its file holds none: the socket
                // refuses the null buffer, and the mail fails rather than go
                // out without the file.
                out.Bytes(std::string_view(), failed);
                return true;
            case AttachmentBody::Step::Failed:
            case AttachmentBody::Step::Changed:
                // Part of the message may be out already: the connection is
                // closed inside the data phase, so that nothing is delivered
                // (RFC 5321 section 4.1.1.4); a "." would end the mail whole.
                failed();
                connected_ = false;
                abandoned_ = true;
                socket_.Close();
                return false;
        }
    }
}

std::optional<int> CSMTPConnection::ReadQuietly(const ReplyLimits& limits) {
    tchar buffer[kResponseBufferSize] = {};
    ReplyBuffer reply(buffer, kResponseBufferSize, kLineEnd);
    if (!ReceiveReply(reply, kLineEnd, limits, ReadEntries::None)) return std::nullopt;
    if (reply.FindFinalLine()) reply.CutAtFinalLine();
    if (!ParseReplyCode(reply.LastLine(), responseCode_)) responseCode_ = 0;
    return responseCode_;
}

void CSMTPConnection::AbandonDataPhase(bool anyRecipientAccepted) {
    if (!anyRecipientAccepted && SendCommand(kEndOfDataAfterLineEnd)) {
        ReadQuietly(limits::kEndOfData);  // a refusal, most likely: there is no recipient
        return;
    }
    // A "." would deliver an empty message to the recipients taken; a
    // connection that ends inside the data phase delivers nothing (RFC 5321
    // section 4.1.1.10), and QUIT there would be message text.
    connected_ = false;
    abandoned_ = true;
    socket_.Close();
}

bool CSMTPConnection::SendPipelinedEnvelope(const CSMTPMessage& message) {
    // The commands in the order they go out; an empty recipient has none.
    enum class Kind { Probe, Mail, EmptyRecipient, Recipient, Data };
    struct Step {
        Kind kind;
        tstring command;
        const RecipientList* list = nullptr;
        size_t index = 0;
    };
    std::vector<Step> steps;
    steps.push_back({Kind::Probe, kProbe});
    steps.push_back({Kind::Mail, MailCommand(message)});
    for (const RecipientList& kind : kRecipientLists) {
        const CSMTPAddressList& recipients = message.*kind.list;
        for (size_t index = 0; index < recipients.size(); ++index) {
            const bool empty = recipients[index].EmailAddress.empty();
            steps.push_back({empty ? Kind::EmptyRecipient : Kind::Recipient,
                             empty ? tstring() : RcptCommand(recipients[index]), &kind, index});
        }
    }
    steps.push_back({Kind::Data, kData});
    const auto recipient = [&message](const Step& step) -> const CSMTPAddress& {
        return (message.*step.list->list)[step.index];
    };

    // The replies of a group often share segments: the reader keeps what
    // follows each one for the next.
    bool failed = false;  // a refusal has been reported; the rest is only read
    bool anyAccepted = false;
    size_t sentUpTo = 0;  // steps whose commands have gone out
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (i == sentUpTo) {
            // Every reply sent for has been read: the next group goes out,
            // unless the mail has already failed.
            if (failed) return false;
            tstring group;
            size_t commands = 0;
            for (; sentUpTo < steps.size() && commands < kMaxPipelinedCommands; ++sentUpTo) {
                if (steps[sentUpTo].command.empty()) continue;
                group += steps[sentUpTo].command;
                ++commands;
            }
            // Addresses go out in UTF-8 whatever the build (SMTPUTF8).
            if (!SendAddressCommand(group)) {
                // Reported as the failed send of the group's first command
                // that counts (the probe's failure counts for nothing), after
                // the warnings of the empty recipients before it.
                size_t first = step.kind == Kind::Probe ? i + 1 : i;
                for (; steps[first].kind == Kind::EmptyRecipient; ++first)
                    RecipientEmpty(*steps[first].list, steps[first].index);
                const Step& failing = steps[first];
                if (failing.kind != Kind::Recipient)
                    return FailedToSend(failing.kind == Kind::Data ? kData
                                                                   : failing.command.c_str());
                RcptNotSent(failing.command);
                RecipientFailed(*failing.list, recipient(failing));
                return false;
            }
        }
        if (failed && step.kind != Kind::EmptyRecipient) {
            // Only read, so that no reply is left for QUIT to take.
            const std::optional<int> code =
                ReadQuietly(step.kind == Kind::Data ? limits::kData : limits::kMail);
            if (!code) return false;
            if (step.kind == Kind::Recipient && *code == 250) anyAccepted = true;
            if (step.kind == Kind::Data && *code == 354) AbandonDataPhase(anyAccepted);
            continue;
        }
        switch (step.kind) {
            case Kind::Probe:
                // Its reply changes nothing, but a read that failed does.
                if (!CheckReply(500, limits::kProbe, ReadEntries::MismatchAsWarning) && outOfStep_)
                    return UnexpectedResponse(kProbe);
                break;
            case Kind::Mail:
                failed =
                    !CheckResponse(250, limits::kMail) && !UnexpectedResponse(step.command.c_str());
                break;
            case Kind::EmptyRecipient:
                if (!failed) RecipientEmpty(*step.list, step.index);
                break;
            case Kind::Recipient:
                CallStatus::Answering(CallStatus::Subject::Recipient);
                if (CheckResponse(250, limits::kRcpt)) {
                    CallStatus::Answering(CallStatus::Subject::Session);
                    anyAccepted = true;
                } else {
                    CallStatus::Answering(CallStatus::Subject::Session);
                    RcptRefused(step.command);
                    RecipientFailed(*step.list, recipient(step));
                    failed = true;
                }
                break;
            case Kind::Data: return CheckResponse(354, limits::kData) || UnexpectedResponse(kData);
        }
    }
    return false;
}

}  // namespace quor
