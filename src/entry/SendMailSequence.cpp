/*
 * Takes one mail from the caller's raw texts to a closed SMTP session. The message is built
 * completely first (sender, recipients, body, attachments), so a bad argument or file ends the
 * call before any connection is tried. Only then is the server text parsed, a login looked up if
 * the session is to be secure, and the mail sent. Up to the connection the first failure ends the
 * call with its own code; after it, the remaining steps still run and the result is settled at the
 * end.
 */
#include "entry/SendMailSequence.h"

#include <string>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "entry/QueryResultsFile.h"
#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"
#include "message/MessageId.h"
#include "platform/TextConversion.h"
#include "quor_smtp.h"
#include "smtp/CNetrc.h"
#include "smtp/CSMTPConnection.h"
#include "smtp/ServerAddress.h"

namespace quor {
namespace {

// Turns the domains of `list` into their ASCII form (IDNA): the first
// address whose domain has none, after its entries, or null.
const CSMTPAddress* ToAsciiDomains(CSMTPAddressList& list) {
    // Converts in place and stops at the first failure, so the addresses before it are already
    // changed; the callers give up the message then. The returned pointer points into the list.
    for (CSMTPAddress& address : list) {
        if (!CSMTPAddressUtils::ToAsciiDomain(address.EmailAddress)) return &address;
    }
    return nullptr;
}

}  // namespace

// The caller has already refused a null or empty server, from and to; the other texts may be null.
// Exceptions pass through to QuorSendMail, which turns them into QUOR_SMTP_E_INTERNAL.
int32_t SendMailSequence::Run(const tchar* server, const tchar* from, const tchar* to,
                              const tchar* subject, const tchar* message, const tchar* queryResults,
                              const tchar* attachment, const tchar* cc, const tchar* bcc,
                              bool attachQueryResults, bool logSuccess) {
    CSMTPMessage mail;
    CSMTPAddress sender;

    if (!CSMTPAddressUtils::ParseAddress(from, sender)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to parse From address parameter ('%s')."), from);
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    // A parse can succeed and still leave the address empty, hence the first test. The conversion
    // changes sender itself, so it has to come before the copy into mail.From.
    if (sender.EmailAddress.empty() || !CSMTPAddressUtils::ToAsciiDomain(sender.EmailAddress)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to add From address to message ('%s')."),
                         sender.FormatDisplay().c_str());
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    mail.From = sender;

    if (mail.ParseToRecipients(to) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to add at least one recipient to message ('%s')."), to);
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    if (const CSMTPAddress* bad = ToAsciiDomains(mail.To)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to add recipient to message ('%s')."),
                         bad->FormatDisplay().c_str());
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    // Null means no copy recipients. A text that is given must yield at least one address, or the
    // call ends, even though To is already filled. Bcc follows the same rule.
    if (cc && mail.ParseCcRecipients(cc) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_CC,
                         QT("Failed to add at least one copy recipient to message ('%s')."), cc);
        return QUOR_SMTP_E_CC;
    }
    if (const CSMTPAddress* bad = ToAsciiDomains(mail.Cc)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_CC,
                         QT("Failed to add copy recipient to message ('%s')."),
                         bad->FormatDisplay().c_str());
        return QUOR_SMTP_E_CC;
    }
    if (bcc && mail.ParseBccRecipients(bcc) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_BCC,
                         QT("Failed to add at least one blind copy recipient to message ('%s')."),
                         bcc);
        return QUOR_SMTP_E_BCC;
    }
    if (const CSMTPAddress* bad = ToAsciiDomains(mail.Bcc)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_BCC,
                         QT("Failed to add blind copy recipient to message ('%s')."),
                         bad->FormatDisplay().c_str());
        return QUOR_SMTP_E_BCC;
    }
    if (subject) mail.Subject = subject;
    if (message) mail.SetBodyText(message);

    if (attachment) {
        CSMTPAttachment file;
        if (!file.Attach(attachment)) {
            ReportToEventLog(kSeverityError, QUOR_SMTP_E_ATTACHMENT,
                             QT("Failed to initialize attachment ('%s')."), attachment);
            return QUOR_SMTP_E_ATTACHMENT;
        }
        // The file object is moved from here on, so the entry below names the caller's text and
        // not the object.
        if (mail.AddAttachment(std::move(file)) == -1) {
            ReportToEventLog(kSeverityError, QUOR_SMTP_E_ATTACHMENT,
                             QT("Failed to add attachment to message ('%s')."), attachment);
            return QUOR_SMTP_E_ATTACHMENT;
        }
    }

    // Owns the temporary file: every return below deletes it.
    QueryResultsFile queryFile;
    // A short write does not stop the mail: its code waits here while the message is sent and
    // becomes the result only if sending succeeds.
    int32_t pending = 0;
    if (queryResults) {
        if (!attachQueryResults) {
            mail.AppendBodyText(queryResults);
        } else {
            bool shortWrite = false;
            int32_t result = queryFile.Write(queryResults, shortWrite);
            if (result == 0) result = queryFile.AttachTo(mail);
            // No entry is written here: Write has already reported the step that failed.
            if (result != 0) return result;
            if (shortWrite) pending = QUOR_SMTP_E_TEMP_FILE;
        }
    }

    // The transport comes from the server text; a login only from the
    // user's netrc, and only for a secure session.
    const ServerAddress address = ServerAddress::Parse(server);
    // Points into address, which is const and lives until the return, so the text stays valid for
    // the entries below.
    const tchar* shown = address.Display.c_str();
    NetrcLogin login;
    bool connected = false;
    CSMTPConnection connection;
    connection.WantSmtpUtf8(mail.InternationalMailbox() != nullptr);
    connection.RequestLoginMechanism(address.Mechanism);
    // Without transport security the netrc is not consulted and no login is handed to the
    // connection. Otherwise only a Failed lookup prevents the attempt.
    if (address.Security == TransportSecurity::None) {
        connected = connection.Connect(address.Host.c_str(), address.Port);
    } else if (CNetrc::FindLogin(ToWire(address.Host), ToWire(address.User), login) !=
               NetrcLookup::Failed) {
        connected =
            connection.Connect(address.Host.c_str(), address.Port, address.Security, &login);
    } else {
        // No session exists that could record this failure. Recorded here it stands, since
        // SettleStatus adds its general 451 only when nothing has decided the call. connected
        // stays false, so the common failure path below follows.
        CallStatus::Failed(554, QT("5.3.5"),
                           QT("The netrc file cannot be used: it cannot be read, others may read "
                              "it, or its login holds a NUL byte"));
    }
    // Placed before the test so that the password is wiped whether or not the connection
    // succeeded, and before the mail is sent.
    login.Password.Wipe();
    if (!connected) {
        queryFile.Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_CONNECT,
                         QT("Failed to connect to SMTP Server ('%s')."), shown);
        return QUOR_SMTP_E_CONNECT;
    }

    // Known only now: the identifier's host part is the name given in HELO.
    mail.MessageID = NewMessageId(connection.HeloName());
    // A failed send replaces the pending code. After a short write, an accepted mail returns
    // QUOR_SMTP_E_TEMP_FILE and a refused one QUOR_SMTP_E_SEND.
    int32_t result = pending;
    if (!connection.MessageSend(mail)) {
        result = QUOR_SMTP_E_SEND;
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SEND,
                         QT("Failed to send message via SMTP Server ('%s')."), shown);
    }
    // Also done after a failed send. A failure here is only a warning and leaves the result alone,
    // because the fate of the mail is already settled.
    if (!connection.Disconnect()) {
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_EVENT_DISCONNECT_WARNING,
                         QT("Failed to disconnect from SMTP Server ('%s')."), shown);
    }
    // Not earlier: an attachment whose content is not held in memory is opened and read again
    // while the message is sent.
    queryFile.Delete();

    // A pending short write makes the result nonzero and so suppresses the success entry. The
    // header is passed through %s, so percent signs in it are not taken as conversions; a long one
    // is cut to the entry's capacity.
    if (result == 0 && logSuccess) {
        const tstring header = mail.FormatHeader();
        ReportToEventLog(kSeveritySuccess, 0,
                         QT("QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\n%s"),
                         header.c_str());
    }
    return result;
}

}  // namespace quor
