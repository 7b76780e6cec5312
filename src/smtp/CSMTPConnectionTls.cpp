// The secure session of CSMTPConnection: implicit TLS or STARTTLS and EHLO;
// the login is in CSMTPConnectionLogin.cpp.
#include <cstdint>
#include <string>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "smtp/CNetrc.h"
#include "smtp/CSMTPConnection.h"

namespace quor {
namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr int kEhloBufferSize = 4096;

tchar Upper(tchar c) { return c >= QT('a') && c <= QT('z') ? static_cast<tchar>(c - 32) : c; }

// The keyword of an EHLO line ("250-AUTH PLAIN" gives "AUTH PLAIN"), upper case.
tstring Keyword(tstring_view line) {
    tstring out;
    for (size_t i = line.size() > 4 ? 4 : line.size(); i < line.size(); ++i) {
        out += Upper(line[i]);
    }
    return out;
}

}  // namespace

bool CSMTPConnection::Connect(const tchar* host, int port, TransportSecurity security,
                              const NetrcLogin* login) {
    if (security == TransportSecurity::None) return Connect(host, port);
    lastStepSucceeded_ = false;
    abandoned_ = false;
    if (!OpenSocket(host, port)) return false;
    if (security == TransportSecurity::ImplicitTls && !Handshake(host, port)) return false;
    if (!Greet(host, port)) return false;
    Capabilities offered;
    if (!Ehlo(offered)) return false;
    if (security == TransportSecurity::StartTls) {
        if (!offered.startTls) {
            CallStatus::Failed(554, QT("5.7.10"), QT("The server does not offer STARTTLS"));
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Connect: SMTP server ('%s') on port (%d) does "
                                "not offer STARTTLS."),
                             host, port);
            Disconnect();
            return false;
        }
        if (!StartTls(host, port)) return false;
        // What the server offered before TLS is forgotten: only the EHLO
        // inside TLS counts.
        offered = Capabilities();
        if (!Ehlo(offered)) return false;
    }
    smtpUtf8Offered_ = offered.smtpUtf8;
    if (login && !login->Login.empty())
        return lastStepSucceeded_ = Login(host, port, offered, *login);
    if (!requestedMechanism_.empty()) {
        // A mechanism asked for by name is a login asked for: without one the
        // mail would go unauthenticated, which is not what the host meant.
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Login: The server text asks for the login "
                            "mechanism ('%s'), but no netrc login was found for SMTP server "
                            "('%s') on port (%d)."),
                         requestedMechanism_.c_str(), host, port);
        CallStatus::Failed(530, QT("5.7.0"),
                           QT("A login with %s was asked for, but the netrc file holds none for "
                              "the host"),
                           requestedMechanism_.c_str());
        Disconnect();
        return false;
    }
    if (offered.auth) WarnNoLogin(host, port);
    return lastStepSucceeded_ = true;
}

// A server that offers AUTH may want a login (and refuse the mail with 530
// later): say where none was found. The file's name only, never its content.
void CSMTPConnection::WarnNoLogin(const tchar* host, int port) {
    const tstring path = CNetrc::FilePath();
    if (path.empty()) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPConnection::Connect: SMTP server ('%s') on port (%d) offers "
                            "AUTH, but no netrc file is named (its variables are not set): the "
                            "session goes on without a login."),
                         host, port);
        return;
    }
    ReportToEventLog(kSeverityWarning, 0,
                     QT("CSMTPConnection::Connect: SMTP server ('%s') on port (%d) offers AUTH, "
                        "but the netrc file ('%s') holds no login for the host: the session goes "
                        "on without one."),
                     host, port, path.c_str());
}

bool CSMTPConnection::Ehlo(Capabilities& offered) {
    heloName_ = LocalHostName();
    tchar buffer[kEhloBufferSize] = {};
    if (!ConnectCommand(QT("EHLO ") + heloName_ + kLineEnd, 250, buffer)) return false;
    const tstring_view reply(buffer);
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find(kLineEnd, at);
        if (end == tstring_view::npos) end = reply.size();
        const tstring line = Keyword(reply.substr(at, end - at));
        if (line == QT("STARTTLS")) offered.startTls = true;
        if (line == QT("SMTPUTF8")) offered.smtpUtf8 = true;
        if (line == QT("PIPELINING")) offered.pipelining = true;
        if (line.rfind(QT("AUTH"), 0) == 0 && line.size() > 4 &&
            (line[4] == QT(' ') || line[4] == QT('='))) {
            offered.auth = true;
            const tstring_view mechanisms = tstring_view(line).substr(5);
            offered.mechanisms.AddAll(SaslMechanismSet::FromAuthWords(mechanisms));
            if (!offered.authWords.empty()) offered.authWords += QT(' ');
            offered.authWords += mechanisms;
        }
        at = end + 2;
    }
    // Only the last EHLO counts (the one inside TLS after STARTTLS).
    pipelining_ = offered.pipelining;
    NoteSizeOffer(reply);
    return true;
}

void CSMTPConnection::NoteSizeOffer(tstring_view reply) {
    sizeOffered_ = false;
    sizeLimit_ = 0;
    for (size_t at = 0; at < reply.size();) {
        size_t end = reply.find(kLineEnd, at);
        if (end == tstring_view::npos) end = reply.size();
        const tstring line = Keyword(reply.substr(at, end - at));
        at = end + 2;
        if (line.rfind(QT("SIZE"), 0) != 0 || (line.size() > 4 && line[4] != QT(' '))) continue;
        sizeOffered_ = true;
        // A limit that is no number, or too large for one, states none.
        uint64_t limit = 0;
        size_t i = 5;
        for (; i < line.size() && line[i] >= QT('0') && line[i] <= QT('9'); ++i) {
            const auto digit = static_cast<uint64_t>(line[i] - QT('0'));
            if (limit > (UINT64_MAX - digit) / 10) break;
            limit = limit * 10 + digit;
        }
        sizeLimit_ = i == line.size() ? limit : 0;
    }
}

bool CSMTPConnection::StartTls(const tchar* host, int port) {
    if (!ConnectCommand(QT("STARTTLS\r\n"), 220, {}, limits::kStartTls)) return false;
    // Whatever came after the reply in plain text is no reply of the session
    // inside TLS: what the reader kept after the reply's last line, and what
    // has arrived since, goes now. (What arrives later meets the handshake,
    // which fails on it.)
    reader_.Discard();
    return Handshake(host, port);
}

bool CSMTPConnection::Handshake(const tchar* host, int port) {
    if (socket_.StartTls(host, port)) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Failed to start TLS with SMTP server ('%s') on "
                        "port (%d)."),
                     host, port);
    // No QUIT: the stream is neither plain text nor TLS any more.
    connected_ = false;
    socket_.Close();
    return false;
}

}  // namespace quor
