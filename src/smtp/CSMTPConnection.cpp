#include "smtp/CSMTPConnection.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "message/Charset.h"
#include "message/HeaderText.h"
#include "message/WireHeader.h"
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

// Where the final line of the reply at the start of `raw` ends, past its
// CR LF; npos while it has not ended. A line of a reply that others follow
// is "ddd-...".
size_t FinalLineEnd(std::string_view raw) {
    size_t at = 0;
    for (;;) {
        const size_t end = raw.find("\r\n", at);
        if (end == std::string_view::npos) return end;
        const std::string_view line = raw.substr(at, end - at);
        const auto digit = [&line](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
        if (!(line.size() >= 4 && digit(0) && digit(1) && digit(2) && line[3] == '-'))
            return end + 2;
        at = end + 2;
    }
}

}  // namespace

void CSMTPConnection::RecordReadFailure(ReadFailure why, int seconds, int bytes) {
    switch (why) {
        case ReadFailure::Silence:
            if (CallStatus::Answering() == CallStatus::Subject::Greeting) {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("Timeout: no greeting from the server within %d s"), seconds);
            } else {
                CallStatus::Failed(421, QT("4.4.2"),
                                   QT("Timeout: no reply from the server within %d s"), seconds);
            }
            break;
        case ReadFailure::Total:
            CallStatus::Failed(421, QT("4.4.2"),
                               QT("Timeout: the reply was not complete after %d s"), seconds);
            break;
        case ReadFailure::Readiness:
        case ReadFailure::Receive:
            CallStatus::Failed(421, QT("4.4.2"), QT("Connection lost while reading the reply"));
            break;
        case ReadFailure::TooLong:
            CallStatus::Failed(554, QT("5.5.0"), QT("The reply is longer than %d bytes"), bytes);
            break;
    }
}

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
    sys::SockAddrStorage local;
    int length = 0;
    if (!socket_.LocalAddress(local, length)) return QT("localhost");
    const std::string literal =
        AddressLiteral(reinterpret_cast<const sys::SockAddr*>(&local), length);
    return literal.empty() ? QT("localhost") : FromSystem(literal);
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
    lastStepSucceeded_ = false;
    pipelining_ = false;  // HELO offers nothing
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
    const bool greeted = CheckResponse(220);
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
    // A session ended on purpose inside the data phase has nothing to QUIT.
    bool result = std::exchange(abandoned_, false);
    if (connected_) {
        if (!SendCommand(kQuit)) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Failed to send ('%s') command."),
                             kQuit);
        }
        result =
            CheckResponse(221, lastStepSucceeded_ ? kDefaultReplyLimits : kQuitAfterFailureLimits);
        if (!result) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Disconnect: Unexpected response was received for "
                                "('%s') command."),
                             kQuit);
        }
        connected_ = false;
    }
    lastStepSucceeded_ = false;
    pipelining_ = false;
    unread_.clear();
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
    const bool accepted = CheckResponse(250);
    CallStatus::Answering(CallStatus::Subject::Session);
    return accepted || RcptRefused(command);
}

bool CSMTPConnection::CheckResponse(int expectedCode, const ReplyLimits& limits) {
    tchar buffer[kResponseBufferSize] = {};
    return ReadResponse(buffer, kResponseBufferSize, kLineEnd, expectedCode, limits);
}

bool CSMTPConnection::ReadFailed(ReadFailure why, const ReplyBuffer& reply, uint32_t limit) {
    // What arrived is kept as the last command response.
    lastCommandResponse_.assign(reply.Text());
    if (quiet_) return false;
    const tchar* held = lastCommandResponse_.c_str();
    const int seconds = static_cast<int>(limit / 1000);
    RecordReadFailure(why, seconds, static_cast<int>(limit));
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
        case ReadFailure::TooLong:
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::ReadResponse: Reply is longer than the limit of "
                                "%d bytes.\r\nLast command response: '%s'"),
                             static_cast<int>(limit), held);
            break;
    }
    return false;
}

bool CSMTPConnection::ReceiveReply(ReplyBuffer& reply, ReplyLimits limits) {
    const sys::Dword begun = sys::SystemCalls().GetTickCount();
    sys::Dword lastArrival = begun;
    bool receiving = true;  // false once the peer has closed or no more may be taken
    std::string raw;        // the reply's bytes, while pipelined replies are read
    for (;;) {
        const sys::Dword now = sys::SystemCalls().GetTickCount();
        const uint32_t silent = now - lastArrival, taken = now - begun;
        if (silent > limits.silence) return ReadFailed(ReadFailure::Silence, reply, limits.silence);
        if (taken > limits.total) return ReadFailed(ReadFailure::Total, reply, limits.total);
        // Enough to be past a limit when nothing comes.
        const uint32_t wait = std::min(limits.silence - silent, limits.total - taken) + 1;
        // A reply past the cap is not waited for any longer: it fails now.
        if (reply.Brought() >= kMaxReplySize)
            return ReadFailed(ReadFailure::TooLong, reply, kMaxReplySize);
        if (receiving) {
            reply.MakeRoom();
            receiving = reply.Room() > 0;
        }
        if (!receiving) {
            sys::SystemCalls().Sleep(wait);  // nothing more will be taken: wait out the time
            continue;
        }
        char bytes[kResponseBufferSize];
        const int room = std::min(reply.Room(), static_cast<int>(sizeof bytes));
        int received = 0;
        if (!unread_.empty()) {
            // What came after the last pipelined reply comes first.
            received = static_cast<int>(std::min(unread_.size(), static_cast<size_t>(room)));
            unread_.copy(bytes, static_cast<size_t>(received));
            unread_.erase(0, static_cast<size_t>(received));
        } else {
            bool readable = false;
            if (!socket_.IsReadable(readable, wait))
                return ReadFailed(ReadFailure::Readiness, reply);
            if (!readable) continue;
            received = socket_.ReceiveBytes(bytes, room);
        }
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
        if (keepUnread_) raw.append(bytes, static_cast<size_t>(received));
        lastArrival = sys::SystemCalls().GetTickCount();
        if (reply.FindFinalLine()) {
            if (keepUnread_) {
                const size_t end = FinalLineEnd(raw);
                if (end != std::string::npos) unread_.insert(0, raw, end);
            }
            return true;
        }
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
    CallStatus::Refused(lastCommandResponse_);
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::ReadResponse: Expected response (%d) does not match "
                        "received response (%d).\r\nLast command response: '%s'"),
                     expectedCode, responseCode_, lastCommandResponse_.c_str());
    return false;
}

bool CSMTPConnection::MessageSend(const CSMTPMessage& message) {
    lastStepSucceeded_ = false;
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
    if (!CheckSmtpUtf8(message)) return false;
    if (pipelining_) {
        if (!SendPipelinedEnvelope(message)) return false;
    } else {
        if (!SendEnvelope(message)) return false;
        if (!SendCommand(kData)) return FailedToSend(kData);
        if (!CheckResponse(354)) return UnexpectedResponse(kData);
    }
    const tchar* endOfData = kEndOfData;
    if (!SendData(message, endOfData)) return false;
    tchar reply[kResponseBufferSize] = {};
    CallStatus::Answering(CallStatus::Subject::Content);
    const bool accepted =
        ReadResponse(reply, kResponseBufferSize, kLineEnd, 250, kEndOfDataReplyLimits);
    CallStatus::Answering(CallStatus::Subject::Session);
    if (!accepted) return UnexpectedResponse(endOfData);
    CallStatus::Sent(reply);
    return lastStepSucceeded_ = true;
}

bool CSMTPConnection::SendEnvelope(const CSMTPMessage& message) {
    // The probe's outcome changes nothing; the lower layers report it.
    SendCommand(kProbe);
    CheckResponse(500);
    CallStatus::Reset();

    const tstring mail = MailCommand(message);
    if (!SendAddressCommand(mail)) return FailedToSend(mail.c_str());
    if (!CheckResponse(250)) return UnexpectedResponse(mail.c_str());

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

tstring CSMTPConnection::MailCommand(const CSMTPMessage& message) {
    return QT("MAIL FROM:<") + message.From.EmailAddress + QT(">") + MailParameters(message) +
           kLineEnd;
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

std::optional<int> CSMTPConnection::ReadQuietly() {
    tchar buffer[kResponseBufferSize] = {};
    ReplyBuffer reply(buffer, kResponseBufferSize, kLineEnd);
    quiet_ = true;
    const bool received = ReceiveReply(reply, kDefaultReplyLimits);
    quiet_ = false;
    if (!received) return std::nullopt;
    reply.CutAtFinalLine();
    if (!ParseReplyCode(reply.LastLine(), responseCode_)) responseCode_ = 0;
    return responseCode_;
}

void CSMTPConnection::AbandonDataPhase(bool anyRecipientAccepted) {
    if (!anyRecipientAccepted && SendCommand(kEndOfDataAfterLineEnd)) {
        ReadQuietly();  // a refusal, most likely: there is no recipient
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

    // From here the reader keeps what follows each reply for the next one.
    unread_.clear();
    keepUnread_ = true;
    struct StopKeeping {
        CSMTPConnection& connection;
        ~StopKeeping() {
            connection.keepUnread_ = false;
            connection.unread_.clear();
        }
    } stopKeeping{*this};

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
            const std::optional<int> code = ReadQuietly();
            if (!code) return false;
            if (step.kind == Kind::Recipient && *code == 250) anyAccepted = true;
            if (step.kind == Kind::Data && *code == 354) AbandonDataPhase(anyAccepted);
            continue;
        }
        switch (step.kind) {
            case Kind::Probe:
                CheckResponse(500);  // its outcome changes nothing; the lower layers report it
                CallStatus::Reset();
                break;
            case Kind::Mail:
                failed = !CheckResponse(250) && !UnexpectedResponse(step.command.c_str());
                break;
            case Kind::EmptyRecipient:
                if (!failed) RecipientEmpty(*step.list, step.index);
                break;
            case Kind::Recipient:
                CallStatus::Answering(CallStatus::Subject::Recipient);
                if (CheckResponse(250)) {
                    CallStatus::Answering(CallStatus::Subject::Session);
                    anyAccepted = true;
                } else {
                    CallStatus::Answering(CallStatus::Subject::Session);
                    RcptRefused(step.command);
                    RecipientFailed(*step.list, recipient(step));
                    failed = true;
                }
                break;
            case Kind::Data: return CheckResponse(354) || UnexpectedResponse(kData);
        }
    }
    return false;
}

}  // namespace quor
