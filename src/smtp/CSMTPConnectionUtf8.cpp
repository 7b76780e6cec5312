// SMTPUTF8 (RFC 6531) for CSMTPConnection: a mail with a mailbox that is not
// ASCII goes out only to a server that offers it, and then with its
// addresses in UTF-8; a plain session learns of it through EHLO, which only
// such a mail sends.
#include <algorithm>
#include <string>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "platform/TextConversion.h"
#include "smtp/CSMTPConnection.h"

namespace quor {
namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr int kEhloReplySize = 4096;

tchar Upper(tchar c) { return c >= QT('a') && c <= QT('z') ? static_cast<tchar>(c - 32) : c; }

// Whether a line of the EHLO reply ("250-SMTPUTF8") names `keyword`, in any case.
bool OffersKeyword(tstring_view reply, tstring_view keyword) {
    size_t at = 0;
    while (at < reply.size()) {
        const size_t end = std::min(reply.find(kLineEnd, at), reply.size());
        tstring_view line = reply.substr(at, end - at);
        if (line.size() >= 4) {
            line.remove_prefix(4);
            line = line.substr(0, line.find(QT(' ')));
            bool same = line.size() == keyword.size();
            for (size_t i = 0; same && i < line.size(); ++i) same = Upper(line[i]) == keyword[i];
            if (same) return true;
        }
        at = end + 2;
    }
    return false;
}

}  // namespace

bool CSMTPConnection::ExtendedHello() {
    heloName_ = LocalHostName();
    const tstring ehlo = QT("EHLO ") + heloName_ + kLineEnd;
    if (!SendCommand(ehlo)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Failed to send ('%s') command."),
                         ehlo.c_str());
        Disconnect();
        return false;
    }
    tchar reply[kEhloReplySize] = {};
    if (ReadResponse(reply, kEhloReplySize, kLineEnd, 250, limits::kHello)) {
        smtpUtf8Offered_ = OffersKeyword(reply, QT("SMTPUTF8"));
        NoteSizeOffer(reply);
        return true;
    }
    // A server that knows no EHLO refuses it (5xx): HELO then, and the mail
    // fails before MAIL for want of SMTPUTF8. Anything else ends the session.
    if (connected_ && !outOfStep_ && responseCode_ >= 500 && responseCode_ <= 599) {
        CallStatus::Reset();  // the refusal of EHLO decides nothing
        return ConnectCommand(QT("HELO ") + heloName_ + kLineEnd, 250);
    }
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Unexpected response was received for ('%s') "
                        "command."),
                     ehlo.c_str());
    Disconnect();
    return false;
}

bool CSMTPConnection::CheckSmtpUtf8(const CSMTPMessage& message) const {
    const CSMTPAddress* mailbox = message.InternationalMailbox();
    if (!mailbox || smtpUtf8Offered_) return true;
    CallStatus::Failed(553, QT("5.6.7"),
                       QT("The address <%s> is not ASCII and the server does not offer SMTPUTF8"),
                       mailbox->EmailAddress.c_str());
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::MessageSend: Address ('%s') is not ASCII, and the SMTP "
                        "server does not offer SMTPUTF8."),
                     mailbox->EmailAddress.c_str());
    return false;
}

tstring CSMTPConnection::MailParameters(const CSMTPMessage& message) {
    return message.InternationalMailbox() ? QT(" SMTPUTF8") : QT("");
}

bool CSMTPConnection::SendAddressCommand(const tstring& command) {
    const std::string utf8 = ToUtf8(command);
    // Where UTF-8 is the wire text already (ASCII, the 16-bit build, a UTF-8
    // code page), the command goes out as every other.
    if (utf8 == ToWire(command)) return SendCommand(command);
    reader_.Discard();
    return socket_.SendA(utf8.data(), static_cast<int>(utf8.size()));
}

}  // namespace quor
