// The secure session against the scripted server, with a TLS engine that
// passes the bytes through as they are (or fails as told): the order of EHLO,
// STARTTLS, EHLO and AUTH, the capabilities that count, the AUTH bytes, and
// the entries and the end of each failure. No entry holds the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "smtp/CSMTPConnection.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::FixedHostName;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::T;

constexpr const char* kPassword = "pw-Sesame-8Qz!";
// Base64 of "\0ann\0pw-Sesame-8Qz!", of "ann" and of the password.
constexpr const char* kPlainBlob = "AGFubgBwdy1TZXNhbWUtOFF6IQ==";
constexpr const char* kLoginB64 = "YW5u";
constexpr const char* kPasswordB64 = "cHctU2VzYW1lLThReiE=";

// A stand-in for the TLS engine: the "session" is the socket itself, and the
// bytes go through unchanged. s_failure makes the handshake fail instead.
struct PassThroughTls {
    static inline sys::TlsError s_failure{};
    static inline std::vector<std::string> s_hosts;
    static inline int s_closed = 0;
    static inline sys::Socket s_socket = sys::kInvalidSocket;

    PassThroughTls() {
        s_failure = {};
        s_hosts.clear();
        s_closed = 0;
    }
    static sys::TlsSession* Session() { return reinterpret_cast<sys::TlsSession*>(&s_socket); }

    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect,
        [](sys::Socket s, const char* host, int, sys::TlsError*) {
            s_hosts.push_back(host);
            s_socket = s;
            return Session();
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake_{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError* error) {
            if (s_failure.reason == sys::TlsFailure::None) return sys::TlsStep::Done;
            *error = s_failure;
            return sys::TlsStep::Failed;
        }};
    ScopedSystemCall<int(sys::TlsSession*, const char*, int, int*)> send_{
        &sys::SystemCallTable::TlsSend, [](sys::TlsSession*, const char* bytes, int length, int*) {
            return sys::SystemCalls().send(s_socket, bytes, length, 0);
        }};
    ScopedSystemCall<int(sys::TlsSession*, char*, int, bool*, int*)> receive_{
        &sys::SystemCallTable::TlsReceive,
        [](sys::TlsSession*, char* buffer, int size, bool* arrived, int*) {
            const int n = sys::SystemCalls().recv(s_socket, buffer, size, 0);
            if (n == sys::kSocketError &&
                sys::SystemCalls().WSAGetLastError() == sys::kErrorWouldBlock)
                return sys::kTlsNothingYet;
            *arrived = n > 0;
            return n;
        }};
    ScopedSystemCall<int(sys::TlsSession*)> pending_{&sys::SystemCallTable::TlsPending,
                                                     [](sys::TlsSession*) { return 0; }};
    ScopedSystemCall<void(sys::TlsSession*)> close_{&sys::SystemCallTable::TlsClose,
                                                    [](sys::TlsSession*) { ++s_closed; }};
};

struct AnnsLogin : NetrcLogin {
    AnnsLogin() {
        Login = "ann";
        Password.Assign(kPassword);
    }
};

// Greeting and the EHLO before TLS, offering `capabilities`.
SmtpScript BeforeTls(const std::string& capabilities) {
    return SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n" + capabilities);
}

class SecureSessionTest : public ::testing::Test {
protected:
    // Connects with `security` and the login; the server's session afterwards.
    bool Run(ScriptedSmtpServer& server, TransportSecurity security, bool withLogin = true) {
        const AnnsLogin login;
        CSMTPConnection connection;
        const bool ok = connection.Connect(QT("127.0.0.1"), server.Port(), security,
                                           withLogin ? &login : nullptr);
        if (ok) connection.Disconnect();
        session_ = server.Session(0);
        for (const std::string& text : log_.Texts()) {
            for (const char* secret : {kPassword, kPlainBlob, kPasswordB64}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
        }
        return ok;
    }

    FixedHostName hostName_;
    PassThroughTls tls_;
    EventLogCapture log_;
    test::SmtpSession session_;
};

TEST_F(SecureSessionTest, StartTlsThenEhloAgainThenTheLoginOfferedInsideTls) {
    struct Case {
        const char* name;
        std::string afterTls;  // the server's answers from the second EHLO on
        std::vector<std::string> commands;
    };
    const std::string ehlo = "EHLO client.test";
    const Case cases[] = {
        {"PLAIN preferred",
         "250-hello\r\n250 AUTH LOGIN PLAIN\r\n",
         {ehlo, "STARTTLS", ehlo, std::string("AUTH PLAIN ") + kPlainBlob}},
        // Before TLS PLAIN was offered; only what is offered inside TLS counts.
        {"LOGIN when only LOGIN",
         "250-hello\r\n250 AUTH=LOGIN\r\n",
         {ehlo, "STARTTLS", ehlo, "AUTH LOGIN", kLoginB64, kPasswordB64}},
        {"no AUTH inside TLS", "250 hello\r\n", {ehlo, "STARTTLS", ehlo}},
    };
    for (const Case& c : cases) {
        ScriptedSmtpServer server(
            BeforeTls("250-STARTTLS\r\n250 AUTH PLAIN\r\n")
                .Answer("220 go ahead\r\n")
                .Answer(c.afterTls)
                .Serve(
                    {{"AUTH", c.commands.size() > 4 ? "334 VXNlcm5hbWU6\r\n" : "235 welcome\r\n"},
                     {"YW5U", "334 UGFzc3dvcmQ6\r\n"},
                     {"CHCTU2VZYW1LLTHREIE=", "235 welcome\r\n"}}));
        log_.Clear();
        EXPECT_TRUE(Run(server, TransportSecurity::StartTls)) << c.name;
        std::vector<std::string> commands = c.commands;
        commands.push_back("QUIT");
        EXPECT_EQ(session_.commands, commands) << c.name;
        EXPECT_EQ(tls_.s_hosts, std::vector<std::string>{"127.0.0.1"}) << c.name;
        EXPECT_TRUE(log_.Events().empty()) << c.name;
        tls_.s_hosts.clear();
    }
}

TEST_F(SecureSessionTest, ImplicitTlsStartsBeforeTheGreetingAndNeedsNoStartTls) {
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 ready\r\n")
                                  .Answer("250-hello\r\n250 AUTH PLAIN\r\n")
                                  .Serve({{"AUTH", "235 welcome\r\n"}}));
    EXPECT_TRUE(Run(server, TransportSecurity::ImplicitTls));
    EXPECT_EQ(session_.commands,
              (std::vector<std::string>{"EHLO client.test", std::string("AUTH PLAIN ") + kPlainBlob,
                                        "QUIT"}));
    EXPECT_EQ(tls_.s_closed, 1);
}

TEST_F(SecureSessionTest, WithoutCredentialsNoLoginIsTried) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 AUTH PLAIN\r\n").Serve());
    EXPECT_TRUE(Run(server, TransportSecurity::ImplicitTls, false));
    EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO client.test", "QUIT"}));
}

// EHLO gives the HELO name too: under a host name that is no domain, the
// literal of the local address, before TLS and inside it.
TEST_F(SecureSessionTest, EhloGivesTheAddressLiteralForAnInvalidHostName) {
    FixedHostName badHost("bad_host");
    ScriptedSmtpServer server(
        BeforeTls("250 STARTTLS\r\n").Answer("220 go ahead\r\n").Answer("250 hello\r\n").Serve());
    EXPECT_TRUE(Run(server, TransportSecurity::StartTls, false));
    EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO [127.0.0.1]", "STARTTLS",
                                                           "EHLO [127.0.0.1]", "QUIT"}));
}

TEST_F(SecureSessionTest, EachFailureLeavesItsEntriesAndEndsTheSession) {
    struct Case {
        const char* name;
        TransportSecurity security;
        SmtpScript script;
        sys::TlsError tlsFailure;
        std::vector<std::string> commands;  // what the server got, in order
        std::vector<std::string> entries;   // beginnings of the entries, in order
    };
    const Case cases[] = {
        {"STARTTLS not offered",
         TransportSecurity::StartTls,
         BeforeTls("250 AUTH PLAIN\r\n").Serve(),
         {},
         {"EHLO client.test", "QUIT"},
         {"CSMTPConnection::Connect: SMTP server ('127.0.0.1') on port ("}},
        {"STARTTLS refused",
         TransportSecurity::StartTls,
         BeforeTls("250 STARTTLS\r\n").Answer("454 not now\r\n").Serve(),
         {},
         {"EHLO client.test", "STARTTLS", "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (220) does not match received "
          "response (454).",
          "CSMTPConnection::Connect: Unexpected response was received for ('STARTTLS\r\n') "
          "command."}},
        // A failed handshake ends the stream without QUIT.
        {"handshake after STARTTLS",
         TransportSecurity::StartTls,
         BeforeTls("250 STARTTLS\r\n").Answer("220 go ahead\r\n").Serve(),
         {sys::TlsFailure::Expired, 10},
         {"EHLO client.test", "STARTTLS"},
         {"CSMTPSocket::StartTls: TLS with host ('127.0.0.1') failed: the certificate has expired "
          "or is not yet valid.  The TLS library returned (10).",
          "CSMTPConnection::Connect: Failed to start TLS with SMTP server ('127.0.0.1') on port"}},
        {"implicit handshake",
         TransportSecurity::ImplicitTls,
         SmtpScript().Serve(),
         {sys::TlsFailure::Untrusted, 20},
         {},
         {"CSMTPSocket::StartTls: TLS with host ('127.0.0.1') failed: the certificate is not "
          "trusted.  The TLS library returned (20).",
          "CSMTPConnection::Connect: Failed to start TLS with SMTP server ('127.0.0.1') on port"}},
        {"login refused",
         TransportSecurity::ImplicitTls,
         SmtpScript()
             .Send("220 ready\r\n")
             .Answer("250 AUTH PLAIN\r\n")
             .Serve({{"AUTH", "535 5.7.8 no\r\n"}}),
         {},
         {"EHLO client.test", std::string("AUTH PLAIN ") + kPlainBlob, "QUIT"},
         {"CSMTPConnection::ReadResponse: Expected response (235) does not match received "
          "response (535).\r\nLast command response: '535 5.7.8 no'",
          "CSMTPConnection::Connect: Login as ('ann') was refused by SMTP server ('127.0.0.1')"}},
        {"no mechanism of ours",
         TransportSecurity::ImplicitTls,
         SmtpScript().Send("220 ready\r\n").Answer("250 AUTH CRAM-MD5 XOAUTH2\r\n").Serve(),
         {},
         {"EHLO client.test", "QUIT"},
         {"CSMTPConnection::Connect: SMTP server ('127.0.0.1') on port ("}},
    };
    for (const Case& c : cases) {
        ScriptedSmtpServer server(c.script);
        tls_.s_failure = c.tlsFailure;
        log_.Clear();
        EXPECT_FALSE(Run(server, c.security)) << c.name;
        EXPECT_EQ(session_.commands, c.commands) << c.name;
        const std::vector<std::string> texts = log_.Texts();
        ASSERT_EQ(texts.size(), c.entries.size())
            << c.name << ": " << ::testing::PrintToString(texts);
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].rfind(c.entries[i], 0), 0u) << c.name << ": " << texts[i];
        }
    }
}

}  // namespace
}  // namespace quor
