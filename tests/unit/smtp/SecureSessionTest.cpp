// The secure session against the scripted server, with a TLS engine that
// passes the bytes through as they are (or fails as told): the order of EHLO,
// STARTTLS, EHLO and AUTH, the capabilities that count, the AUTH bytes, and
// the entries and the end of each failure. No entry holds the password.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "message/CSMTPMessage.h"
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

// With no login, a server that offers AUTH gets no AUTH, and one warning says
// which netrc file was read (or that none is named); a server that offers no
// AUTH needs none and gets no warning. The plain session reads no netrc at all.
TEST_F(SecureSessionTest, NoLoginForAServerThatOffersAuthIsAWarningNamingTheFile) {
    static tstring s_netrc;  // the value of the first netrc variable; empty: none set
    ScopedSystemCall<sys::Dword(const tchar*, tchar*, sys::Dword)> environment{
        &sys::SystemCallTable::GetEnvironmentVariable,
        [](const tchar* name, tchar* buffer, sys::Dword size) -> sys::Dword {
            if (s_netrc.empty() || tstring(name) != sys::kNetrcLocations[0].variable) return 0;
            if (s_netrc.size() + 1 > size) return static_cast<sys::Dword>(s_netrc.size() + 1);
            s_netrc.copy(buffer, s_netrc.size());
            buffer[s_netrc.size()] = 0;
            return static_cast<sys::Dword>(s_netrc.size());
        }};
    const std::string prefix = "CSMTPConnection::Connect: SMTP server ('127.0.0.1') on port (";
    const struct {
        const char* name;
        const char* capabilities;
        std::string netrc;
        std::string warning;  // after the port; empty: none
    } cases[] = {
        {"named file", "250 AUTH PLAIN LOGIN\r\n", "/home/ann/.netrc-mail",
         "%d) offers AUTH, but the netrc file ('/home/ann/.netrc-mail" +
             test::Utf8(sys::kNetrcLocations[0].suffix) +
             "') holds no login for the host: the session goes on without one."},
        {"no file named", "250 AUTH=LOGIN\r\n", "",
         "%d) offers AUTH, but no netrc file is named (its variables are not set): the session "
         "goes on without a login."},
        {"no AUTH offered", "250 SIZE 1000\r\n", "/home/ann/.netrc-mail", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_netrc = T(c.netrc);
        ScriptedSmtpServer server(SmtpScript()
                                      .Send("220 ready\r\n")
                                      .Answer(std::string("250-hello\r\n") + c.capabilities)
                                      .Serve());
        log_.Clear();
        EXPECT_TRUE(Run(server, TransportSecurity::ImplicitTls, false));
        EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO client.test", "QUIT"}));
        const auto events = log_.Events();
        if (c.warning.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, sys::kEventWarning);
        EXPECT_EQ(events[0].eventId, 0);
        std::string expected = c.warning;
        expected.replace(expected.find("%d"), 2, std::to_string(server.Port()));
        EXPECT_EQ(events[0].Utf8Text(), prefix + expected);
    }
    s_netrc.clear();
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

// SMTPUTF8 counts as the EHLO inside TLS offers it; a mail with a mailbox
// that is not ASCII then goes out with it, or fails before MAIL.
TEST_F(SecureSessionTest, SmtpUtf8IsWhatTheEhloInsideTlsOffers) {
    struct Case {
        const char* name;
        TransportSecurity security;
        SmtpScript script;
        bool offered;
    };
    const Case cases[] = {
        {"STARTTLS, offered inside", TransportSecurity::StartTls,
         BeforeTls("250 STARTTLS\r\n")
             .Answer("220 go ahead\r\n")
             .Answer("250-hello\r\n250 SMTPUTF8\r\n"),
         true},
        {"STARTTLS, offered before only", TransportSecurity::StartTls,
         BeforeTls("250-STARTTLS\r\n250 SMTPUTF8\r\n")
             .Answer("220 go ahead\r\n")
             .Answer("250 hello\r\n"),
         false},
        {"implicit TLS", TransportSecurity::ImplicitTls,
         SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 SMTPUTF8\r\n"), true},
    };
    const std::string jorg = "j\xC3\xB6rg@example.test";
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script.Serve());
        log_.Clear();
        CSMTPMessage message;
        message.From = CSMTPAddress(*test::HostText(jorg), tstring());
        message.To.push_back(CSMTPAddress(QT("bo@b.test"), tstring()));
        CSMTPConnection connection;
        ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(), c.security, nullptr));
        EXPECT_EQ(connection.OffersSmtpUtf8(), c.offered);
        EXPECT_EQ(connection.MessageSend(message), c.offered);
        connection.Disconnect();
        const test::SmtpSession session = server.Session(0);
        const auto mail = std::find(session.commands.begin(), session.commands.end(),
                                    "MAIL FROM:<" + jorg + "> SMTPUTF8");
        EXPECT_EQ(mail != session.commands.end(), c.offered);
        if (!c.offered) {
            EXPECT_EQ(session.commands.back(), "QUIT");
            EXPECT_EQ(session.commands[session.commands.size() - 2], "EHLO client.test");
            EXPECT_EQ(log_.Texts(), std::vector<std::string>{
                                        "CSMTPConnection::MessageSend: Address ('" +
                                        test::Utf8(message.From.EmailAddress) +
                                        "') is not ASCII, and the SMTP server does not offer "
                                        "SMTPUTF8."});
        }
    }
}

// --- PIPELINING (RFC 2920) in the EHLO session ------------------------------

// Every send the client makes, as it went out.
struct SendRecord {
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_sends;
    SendRecord() { Clear(); }
    static void Clear() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_sends.clear();
    }
    static std::vector<std::string> Sends() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_sends;
    }
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                s_sends.emplace_back(bytes, static_cast<size_t>(std::max(length, 0)));
            }
            return sys::DefaultSystemCalls().send(s, bytes, length, flags);
        }};
};

class PipeliningTest : public ::testing::Test {
protected:
    // Connects with implicit TLS, sends `message`, disconnects; the result of
    // MessageSend and the server's session.
    bool Send(ScriptedSmtpServer& server, const CSMTPMessage& message) {
        SendRecord::Clear();
        CSMTPConnection connection;
        EXPECT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(),
                                       TransportSecurity::ImplicitTls, nullptr));
        log_.Clear();
        const bool sent = connection.MessageSend(message);
        texts_ = log_.Texts();
        // Also where the session had to end inside the data phase.
        EXPECT_TRUE(connection.Disconnect());
        EXPECT_EQ(log_.Texts(), texts_) << "QUIT adds no entry";
        session_ = server.Session(0);
        return sent;
    }

    FixedHostName hostName_;
    PassThroughTls tls_;
    EventLogCapture log_;
    SendRecord sends_;
    std::vector<std::string> texts_;
    test::SmtpSession session_;
};

// The greeting and an EHLO reply that offers PIPELINING.
SmtpScript OfferingPipelining() {
    return SmtpScript()
        .Send("220 ready\r\n")
        .Answer("250-hello\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
}

void ThreeRecipients(CSMTPMessage& message) {
    message.From = test::Address("ann@example.com");
    message.To = {test::Address("bob@example.com"), test::Address(""),
                  test::Address("carl@example.com", "Carl")};
    message.Cc = {test::Address("dave@example.com")};
    message.Subject = T("Hello");
    message.SetBodyText(T("Hi all"));
}

// The server reads the whole group before it answers, and then answers all
// of it in one send: a client that waited for a reply before its next
// command would never get one, and one that dropped what followed a reply
// would lose the next replies.
TEST_F(PipeliningTest, EachReplyOfOneGroupCountsAsItWouldOneCommandAtATime) {
    const std::string group =
        "GARBAGE\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.com>\r\n"
        "RCPT TO:<carl@example.com>\r\nRCPT TO:<dave@example.com>\r\nDATA\r\n";
    const std::vector<std::string> groupLines = {"GARBAGE",
                                                 "MAIL FROM:<ann@example.com>",
                                                 "RCPT TO:<bob@example.com>",
                                                 "RCPT TO:<carl@example.com>",
                                                 "RCPT TO:<dave@example.com>",
                                                 "DATA"};
    const std::string empty1 =
        "CSMTPConnection::MessageSend: Message recipient at index (1) is empty.";
    const auto mismatch = [](int expected, int received) {
        return "CSMTPConnection::ReadResponse: Expected response (" + std::to_string(expected) +
               ") does not match received response (" + std::to_string(received) + ").";
    };
    const auto refused = [](const std::string& address) {
        return "CSMTPConnection::SendRCPTCommand: Unexpected response was received for ('RCPT "
               "TO:<" +
               address + ">\r\n') command.";
    };
    const std::string bobFailed =
        "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
        "('bob@example.com').";
    const std::string carlFailed =
        "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
        "('Carl<carl@example.com>').";
    struct Case {
        const char* name;
        std::string replies;  // the answers to the group, in one send
        SmtpScript rest;      // what the server does after them
        bool sent;
        std::vector<std::string> entries;  // their beginnings, in order
        std::vector<std::string> after;    // the commands after the group
        size_t messages;                   // data phases the server saw
    };
    const Case cases[] = {
        {"all accepted",
         "500 what\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().ReadData().Send("250 queued\r\n").Serve(),
         true,
         {empty1},
         {"QUIT"},
         1},
        {"the probe answered 502",
         "502 no\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().ReadData().Send("250 queued\r\n").Serve(),
         true,
         {mismatch(500, 502), empty1},
         {"QUIT"},
         1},
        // The other recipients were taken: a "." would deliver an empty
        // message to them, so the connection ends inside the data phase.
        {"the second recipient refused",
         "500 what\r\n250 ok\r\n250 ok\r\n550 no carl\r\n250 ok\r\n354 go\r\n",
         SmtpScript().Serve(),
         false,
         {empty1, mismatch(250, 550), refused("carl@example.com"), carlFailed},
         {},
         0},
        {"the first recipient refused, no warning after it",
         "500 what\r\n250 ok\r\n550 no bob\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {},
         0},
        {"every recipient refused, DATA refused",
         "500 what\r\n250 ok\r\n550 no\r\n550 no\r\n550 no\r\n554 no valid recipients\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {"QUIT"},
         0},
        // No recipient was taken: the lone "." ends an empty data phase.
        {"every recipient refused, DATA taken all the same",
         "500 what\r\n250 ok\r\n550 no\r\n550 no\r\n550 no\r\n354 go\r\n",
         SmtpScript().ReadData().Send("554 no valid recipients\r\n").Serve(),
         false,
         {mismatch(250, 550), refused("bob@example.com"), bobFailed},
         {"QUIT"},
         1},
        {"MAIL refused",
         "500 what\r\n550 no\r\n503 first MAIL\r\n503 first MAIL\r\n503 first MAIL\r\n503 no\r\n",
         SmtpScript().Serve(),
         false,
         {mismatch(250, 550),
          "CSMTPConnection::MessageSend: Unexpected response was received for ('MAIL "
          "FROM:<ann@example.com>\r\n') command."},
         {"QUIT"},
         0},
        {"DATA refused",
         "500 what\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n451 later\r\n",
         SmtpScript().Serve(),
         false,
         {empty1, mismatch(354, 451),
          "CSMTPConnection::MessageSend: Unexpected response was received for ('DATA\r\n') "
          "command."},
         {"QUIT"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script = OfferingPipelining();
        for (size_t i = 0; i < groupLines.size(); ++i) script.ReadLine();
        script.Send(c.replies);
        for (const SmtpScript::Step& step : c.rest.Steps()) {
            switch (step.kind) {
                case SmtpScript::Step::Kind::ReadData: script.ReadData(); break;
                case SmtpScript::Step::Kind::Send: script.Send(step.text); break;
                default: script.Serve(step.replies); break;
            }
        }
        ScriptedSmtpServer server(script);
        CSMTPMessage message;
        ThreeRecipients(message);
        EXPECT_EQ(Send(server, message), c.sent);
        const std::vector<std::string> sends = SendRecord::Sends();
        EXPECT_EQ(std::count(sends.begin(), sends.end(), group), 1) << "the group in one send";
        ASSERT_EQ(texts_.size(), c.entries.size()) << ::testing::PrintToString(texts_);
        for (size_t i = 0; i < texts_.size(); ++i)
            EXPECT_EQ(texts_[i].rfind(c.entries[i], 0), 0u) << texts_[i];
        std::vector<std::string> commands = {"EHLO client.test"};
        commands.insert(commands.end(), groupLines.begin(), groupLines.end());
        commands.insert(commands.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(session_.commands, commands);
        ASSERT_EQ(session_.messages.size(), c.messages);
        if (!c.sent && c.messages == 1) {
            EXPECT_EQ(session_.messages[0], "") << "nothing of the mail";
        }
        EXPECT_EQ(session_.received.find("Subject:") != std::string::npos, c.sent);
    }
}

TEST_F(PipeliningTest, OnlyAnEhloThatOffersItPipelines) {
    struct Case {
        const char* name;
        std::string ehloReply;
        bool pipelined;
    };
    const Case cases[] = {
        {"offered", "250-hello\r\n250 PIPELINING\r\n", true},
        {"offered in lower case", "250-hello\r\n250 pipelining\r\n", true},
        {"not offered", "250-hello\r\n250 8BITMIME\r\n", false},
        {"a longer word", "250-hello\r\n250 PIPELININGX\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(SmtpScript().Send("220 ready\r\n").Answer(c.ehloReply).Serve());
        CSMTPMessage message;
        ThreeRecipients(message);
        EXPECT_TRUE(Send(server, message));
        const std::vector<std::string> sends = SendRecord::Sends();
        const bool mailAlone =
            std::find(sends.begin(), sends.end(), "MAIL FROM:<ann@example.com>\r\n") != sends.end();
        EXPECT_EQ(mailAlone, !c.pipelined);
        EXPECT_EQ(session_.messages.size(), 1u);
        EXPECT_TRUE(texts_.size() == 1u) << ::testing::PrintToString(texts_);  // the empty To entry
    }
}

// 150 recipients: two groups, the second sent once every reply of the first
// has been read; every recipient gets its RCPT once, in order.
TEST_F(PipeliningTest, ManyRecipientsGoOutInGroupsOfAHundredCommands) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
    CSMTPMessage message;
    message.From = test::Address("ann@example.com");
    for (int i = 0; i < 150; ++i)
        message.To.push_back(test::Address("r" + std::to_string(i) + "@example.com"));
    message.SetBodyText(T("Hi"));
    EXPECT_TRUE(Send(server, message));
    EXPECT_TRUE(texts_.empty()) << ::testing::PrintToString(texts_);
    std::vector<size_t> groupSizes;
    for (const std::string& sent : SendRecord::Sends()) {
        if (sent.find("RCPT TO:") == std::string::npos) continue;
        size_t lines = 0;
        for (size_t at = sent.find("\r\n"); at != std::string::npos; at = sent.find("\r\n", at + 2))
            ++lines;
        groupSizes.push_back(lines);
    }
    EXPECT_EQ(groupSizes, (std::vector<size_t>{100, 53}));  // probe, MAIL, 98 RCPT | 52 RCPT, DATA
    std::vector<std::string> rcpts;
    for (const std::string& command : session_.commands)
        if (command.rfind("RCPT", 0) == 0) rcpts.push_back(command);
    ASSERT_EQ(rcpts.size(), 150u);
    EXPECT_EQ(rcpts[0], "RCPT TO:<r0@example.com>");
    EXPECT_EQ(rcpts[149], "RCPT TO:<r149@example.com>");
    EXPECT_EQ(session_.messages.size(), 1u);
}

// A group that cannot be sent is reported as the send of its first command
// that counts, as one command at a time would be: MAIL for the first group
// (the probe's failure counts for nothing), the RCPT that begins a later one.
TEST_F(PipeliningTest, AGroupThatCannotBeSentIsReportedAsItsFirstCommand) {
    struct Case {
        const char* name;
        std::string marker;  // the send that begins with it fails
        std::vector<std::string> lastEntries;
    };
    const Case cases[] = {
        {"the first group",
         "GARBAGE\r\n",
         {"CSMTPConnection::MessageSend: Failed to send ('MAIL FROM:<ann@example.com>\r\n') "
          "command."}},
        {"the second group",
         "RCPT TO:<r98@example.com>",
         {"CSMTPConnection::SendRCPTCommand: Failed to send ('RCPT TO:<r98@example.com>\r\n') "
          "command.",
          "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
          "('r98@example.com')."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(
            SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
        CSMTPMessage message;
        message.From = test::Address("ann@example.com");
        for (int i = 0; i < 150; ++i)
            message.To.push_back(test::Address("r" + std::to_string(i) + "@example.com"));
        CSMTPConnection connection;
        ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(),
                                       TransportSecurity::ImplicitTls, nullptr));
        log_.Clear();
        {
            test::FailingSend failing(c.marker, false);
            EXPECT_FALSE(connection.MessageSend(message));
        }
        const std::vector<std::string> texts = log_.Texts();
        ASSERT_GE(texts.size(), c.lastEntries.size());
        const std::vector<std::string> last(texts.end() - static_cast<long>(c.lastEntries.size()),
                                            texts.end());
        EXPECT_EQ(last, c.lastEntries) << ::testing::PrintToString(texts);
        connection.Disconnect();
    }
}

// The plain session speaks HELO and never pipelines, whatever is offered.
TEST_F(PipeliningTest, ThePlainSessionSendsOneCommandAtATime) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 PIPELINING\r\n").Serve());
    CSMTPConnection connection;
    ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port()));
    CSMTPMessage message;
    ThreeRecipients(message);
    EXPECT_TRUE(connection.MessageSend(message));
    connection.Disconnect();
    const std::vector<std::string> sends = SendRecord::Sends();
    const std::vector<std::string> commands(sends.begin(), sends.begin() + 7);
    EXPECT_EQ(commands,
              (std::vector<std::string>{
                  "HELO client.test\r\n", "GARBAGE\r\n", "MAIL FROM:<ann@example.com>\r\n",
                  "RCPT TO:<bob@example.com>\r\n", "RCPT TO:<carl@example.com>\r\n",
                  "RCPT TO:<dave@example.com>\r\n", "DATA\r\n"}));
}

}  // namespace
}  // namespace quor
