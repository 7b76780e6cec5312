// The secure session of CSMTPConnection: implicit TLS or STARTTLS, EHLO and
// AUTH. No entry quotes a command that holds a secret, and every copy of a
// secret this file makes is wiped before it is dropped.
#include <cstring>
#include <string>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "message/Base64.h"
#include "platform/TextConversion.h"
#include "smtp/CNetrc.h"
#include "smtp/CSMTPConnection.h"

namespace quor {
namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
constexpr int kEhloBufferSize = 4096;

void Wipe(std::string& text) {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// `prefix`, the bytes in Base64 (one line) and CR LF, for AUTH; made in one
// allocation, so that no partial copy of a secret is freed.
std::string Base64Line(const char* prefix, const std::string& bytes) {
    const size_t prefixLength = std::strlen(prefix);
    std::string out(prefixLength + Base64Length(bytes.size()) + 2, '\0');
    std::memcpy(out.data(), prefix, prefixLength);
    char* end = out.data() + prefixLength;
    end += EncodeBase64Unbroken(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                end);
    end[0] = '\r';
    end[1] = '\n';
    return out;
}

// A string that is wiped when it goes.
struct SecretBytes {
    std::string text;
    ~SecretBytes() { Wipe(text); }
};

tchar Upper(tchar c) { return c >= QT('a') && c <= QT('z') ? static_cast<tchar>(c - 32) : c; }

// The keyword of an EHLO line ("250-AUTH PLAIN" gives "AUTH PLAIN"), upper case.
tstring Keyword(tstring_view line) {
    tstring out;
    for (size_t i = line.size() > 4 ? 4 : line.size(); i < line.size(); ++i) {
        out += Upper(line[i]);
    }
    return out;
}

bool HasWord(tstring_view words, tstring_view word) {
    size_t at = 0;
    while (at < words.size()) {
        const size_t end = words.find_first_of(QT(" ="), at);
        const tstring_view one =
            words.substr(at, end == tstring_view::npos ? tstring_view::npos : end - at);
        if (one == word) return true;
        if (end == tstring_view::npos) break;
        at = end + 1;
    }
    return false;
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
            offered.authPlain = offered.authPlain || HasWord(mechanisms, QT("PLAIN"));
            offered.authLogin = offered.authLogin || HasWord(mechanisms, QT("LOGIN"));
        }
        at = end + 2;
    }
    // Only the last EHLO counts (the one inside TLS after STARTTLS).
    pipelining_ = offered.pipelining;
    return true;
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

bool CSMTPConnection::SendSecret(const std::string& command) {
    reader_.Discard();
    return socket_.SendA(command.data(), static_cast<int>(command.size()));
}

bool CSMTPConnection::Login(const tchar* host, int port, const Capabilities& offered,
                            const NetrcLogin& login) {
    // Credentials go only inside TLS.
    if (!socket_.IsSecure() || !offered.auth) return socket_.IsSecure();
    const tstring user = FromWire(login.Login);
    if (!offered.authPlain && !offered.authLogin) {
        CallStatus::Failed(554, QT("5.7.4"),
                           QT("The server offers neither AUTH PLAIN nor AUTH LOGIN"));
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: SMTP server ('%s') on port (%d) offers "
                            "neither AUTH PLAIN nor AUTH LOGIN."),
                         host, port);
        Disconnect();
        return false;
    }
    bool accepted = false;
    if (offered.authPlain) {
        // Built in place, so that no temporary copy of the password is left.
        SecretBytes blob;
        blob.text.reserve(login.Login.size() + login.Password.Text().size() + 2);
        blob.text.append(1, '\0').append(login.Login).append(1, '\0').append(login.Password.Text());
        SecretBytes command{Base64Line("AUTH PLAIN ", blob.text)};
        accepted = SendSecret(command.text) && CheckResponse(235);
    } else {
        SecretBytes name{Base64Line("", login.Login)};
        SecretBytes password{Base64Line("", login.Password.Text())};
        accepted = SendCommand(QT("AUTH LOGIN\r\n")) && CheckResponse(334) &&
                   SendSecret(name.text) && CheckResponse(334) && SendSecret(password.text) &&
                   CheckResponse(235);
    }
    if (accepted) return true;
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Connect: Login as ('%s') was refused by SMTP server "
                        "('%s') on port (%d)."),
                     user.c_str(), host, port);
    Disconnect();
    return false;
}

}  // namespace quor
