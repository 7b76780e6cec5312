// The login of CSMTPConnection's secure session: the mechanism chosen from
// what the EHLO inside TLS offered (or the one the server text asks for),
// and its exchange (SaslClient) carried in Base64 over AUTH (RFC 4954). No
// entry quotes a command that holds a secret, and every copy of a secret
// this file makes is wiped before it is dropped.
#include <cstring>
#include <optional>
#include <string>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "message/Base64.h"
#include "net/TimeLimits.h"
#include "platform/TextConversion.h"
#include "smtp/CNetrc.h"
#include "smtp/CSMTPConnection.h"
#include "smtp/SaslClient.h"

namespace quor {
namespace {

constexpr const tchar* kLineEnd = QT("\r\n");
// Room for one reply of the exchange, in units: SCRAM's challenges and an
// OAuth refusal's JSON are a few hundred.
constexpr int kLoginReplySize = 4096;
// The replies of the exchange get the session table's AUTH limits: servers
// may delay a refusal on purpose.
constexpr ReplyLimits kLoginReplyLimits = limits::kAuth;
// The most of a server's error text an entry quotes, in bytes.
constexpr size_t kMaxQuoted = 512;

void Wipe(std::string& text) {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// `prefix`, the bytes in Base64 (one line) and CR LF, for AUTH; made in one
// allocation, so that no partial copy of a secret is freed.
std::string Base64Line(std::string_view prefix, const std::string& bytes) {
    std::string out(prefix.size() + Base64Length(bytes.size()) + 2, '\0');
    std::memcpy(out.data(), prefix.data(), prefix.size());
    char* end = out.data() + prefix.size();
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

// The decoded challenge of a 334 reply: the Base64 text after the code of
// its final line.
bool DecodeChallenge(tstring_view reply, std::string& challenge) {
    if (reply.size() >= 2 && reply.substr(reply.size() - 2) == kLineEnd)
        reply.remove_suffix(2);
    const size_t lineStart = reply.rfind(kLineEnd);
    tstring_view line = lineStart == tstring_view::npos ? reply : reply.substr(lineStart + 2);
    line = line.substr(line.size() < 4 ? line.size() : 4);
    while (!line.empty() && line.back() == QT(' ')) line.remove_suffix(1);
    return DecodeBase64Unbroken(ToWire(tstring(line)), challenge);
}

// A server's text for an entry: printable ASCII as it is, any other byte as
// "?", at most kMaxQuoted bytes.
tstring Quoted(std::string_view bytes) {
    tstring out;
    for (size_t i = 0; i < bytes.size() && i < kMaxQuoted; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<tchar>(c) : QT('?');
    }
    if (bytes.size() > kMaxQuoted) out += QT("...");
    return out;
}

const tchar* Reason(ScramClient::Failure failure) {
    switch (failure) {
        case ScramClient::Failure::NonceMismatch:
            return QT("its nonce does not begin with the client's");
        case ScramClient::Failure::Iterations:
            return QT("its iteration count is 0 or too large");
        case ScramClient::Failure::Extension:
            return QT("it requires an extension this client does not know");
        default:
            return QT("it breaks the mechanism's syntax");
    }
}

}  // namespace

bool CSMTPConnection::SendSecret(const std::string& command) {
    reader_.Discard();
    return socket_.SendA(command.data(), static_cast<int>(command.size()));
}

bool CSMTPConnection::Login(const tchar* host, int port, const Capabilities& offered,
                            const NetrcLogin& login) {
    // Credentials go only inside TLS.
    if (!socket_.IsSecure()) return false;
    std::optional<SaslMechanism> requested;
    if (!requestedMechanism_.empty()) {
        requested = ParseSaslMechanism(requestedMechanism_);
        if (!requested) {
            CallStatus::Failed(554, QT("5.7.4"),
                               QT("The server text asks for a login mechanism this library does "
                                  "not know: %s"),
                               requestedMechanism_.c_str());
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Login: The server text asks for the login "
                                "mechanism ('%s'), which this library does not know."),
                             requestedMechanism_.c_str());
            Disconnect();
            return false;
        }
    }
    if (!offered.auth && !requested) return true;
    const std::optional<SaslMechanism> mechanism =
        ChooseSaslMechanism(offered.mechanisms, requested);
    if (!mechanism) {
        CallStatus::Failed(554, QT("5.7.4"),
                           QT("The server offers no login mechanism to use (it offers %s)"),
                           offered.authWords.c_str());
        if (requested) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) does not "
                                "offer the login mechanism (%s) that the server text asks for; "
                                "it offers (%s)."),
                             host, port, SaslMechanismName(*requested), offered.authWords.c_str());
        } else {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) offers "
                                "no login mechanism this library uses (it offers %s)."),
                             host, port, offered.authWords.c_str());
        }
        Disconnect();
        return false;
    }
    SaslClient client(*mechanism, login.Login, login.Password.Text());
    SecretBytes response;
    bool hasResponse = false;
    if (!client.InitialResponse(response.text, hasResponse)) {
        CallStatus::Failed(451, QT("4.3.0"), QT("The system's cryptography failed"));
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Login: The system's random numbers or "
                            "cryptography failed: the %s login cannot be made."),
                         SaslMechanismName(*mechanism));
        Disconnect();
        return false;
    }
    const std::string verb = "AUTH " + ToWire(SaslMechanismName(*mechanism));
    SecretBytes command{hasResponse ? Base64Line(verb + " ", response.text) : verb + "\r\n"};
    Wipe(response.text);
    if (SendSecret(command.text) && RunLoginExchange(host, port, login, client)) return true;
    if (!IsConnected()) return false;
    const tstring user = FromWire(login.Login);
    if (!client.ErrorDetail().empty() &&
        (*mechanism == SaslMechanism::XOAuth2 || *mechanism == SaslMechanism::OAuthBearer)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) refused the "
                            "%s token of ('%s'): %s"),
                         host, port, SaslMechanismName(*mechanism), user.c_str(),
                         Quoted(client.ErrorDetail()).c_str());
    } else {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPConnection::Connect: Login as ('%s') was refused by SMTP server "
                            "('%s') on port (%d)."),
                         user.c_str(), host, port);
    }
    Disconnect();
    return false;
}

bool CSMTPConnection::RunLoginExchange(const tchar* host, int port, const NetrcLogin& login,
                                       SaslClient& client) {
    tchar reply[kLoginReplySize] = {};
    for (;;) {
        responseCode_ = 0;
        const bool expected =
            ReadResponse(reply, kLoginReplySize, kLineEnd, client.ExpectedCode(), kLoginReplyLimits);
        const bool errorChallenge = responseCode_ == 334 && client.TakesErrorChallenge();
        if (responseCode_ == 235) {
            if (client.MayComplete()) return true;
            break;
        }
        if (!expected && !errorChallenge) return false;
        if (errorChallenge) CallStatus::Reset();  // the reply after it decides
        std::string challenge;
        SecretBytes answer;
        if (!DecodeChallenge(reply, challenge)) {
            CallStatus::Failed(554, QT("5.5.0"), QT("The login challenge is not Base64"));
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) sent a "
                                "login challenge that is not Base64."),
                             host, port);
            return CancelLogin();
        }
        if (!client.Respond(challenge, answer.text)) {
            const ScramClient::Failure why = client.Failure();
            if (why == ScramClient::Failure::ServerSignature) break;
            const tstring user = FromWire(login.Login);
            if (why == ScramClient::Failure::ServerError) {
                CallStatus::Failed(535, QT("5.7.8"), QT("The server ended the login: %s"),
                                   Quoted(client.ErrorDetail()).c_str());
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) "
                                    "ended the login as ('%s') with the error (%s)."),
                                 host, port, user.c_str(), Quoted(client.ErrorDetail()).c_str());
            } else if (why == ScramClient::Failure::Crypto) {
                CallStatus::Failed(451, QT("4.3.0"), QT("The system's cryptography failed"));
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::Login: The system's cryptography failed to "
                                    "answer the login challenge of SMTP server ('%s') on port "
                                    "(%d)."),
                                 host, port);
            } else {
                CallStatus::Failed(554, QT("5.7.0"),
                                   QT("The login challenge cannot be answered: %s"), Reason(why));
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) sent "
                                    "a login challenge that cannot be answered: %s."),
                                 host, port, Reason(why));
            }
            return CancelLogin();
        }
        SecretBytes line{Base64Line("", answer.text)};
        if (!SendSecret(line.text)) return false;
    }
    // The server took the login, or went on with it, without the signature
    // that proves it knows the password: it may be an impostor.
    const tstring user = FromWire(login.Login);
    CallStatus::Reset();  // an early 235 decides nothing: the missing proof does
    CallStatus::Failed(554, QT("5.7.0"),
                       QT("The server did not prove that it knows the password (SCRAM)"));
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPConnection::Login: SMTP server ('%s') on port (%d) did not prove "
                        "that it knows the password of ('%s'): its SCRAM signature is wrong or "
                        "missing."),
                     host, port, user.c_str());
    return responseCode_ == 235 ? (Disconnect(), false) : CancelLogin();
}

bool CSMTPConnection::CancelLogin() {
    if (SendCommand(QT("*\r\n"))) ReadQuietly(kQuitAfterFailureLimits);
    Disconnect();
    return false;
}

}  // namespace quor
