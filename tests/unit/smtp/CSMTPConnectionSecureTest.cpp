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
#include "diag/CallStatus.h"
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
using test::PassThroughTls;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::T;

// Run searches every log entry for this text and for its two encoded forms below. Those are
// written out as literals, so a change here needs both computed anew, or the checks look for bytes
// that are never sent.
constexpr const char* kPassword = "pw-Sesame-8Qz!";
// Base64 of "\0ann\0pw-Sesame-8Qz!", of "ann" and of the password.
constexpr const char* kPlainBlob = "AGFubgBwdy1TZXNhbWUtOFF6IQ==";
// The login name is left out of Run's search, because an entry may show it: the refused login is
// reported with the name in it.
constexpr const char* kLoginB64 = "YW5u";
constexpr const char* kPasswordB64 = "cHtzD2PfHB7aSSsLxdU=";

// Fills the login in its constructor, so a test can hand Connect a complete NetrcLogin without a
// netrc file.
struct AnnsLogin : NetrcLogin {
    AnnsLogin() {
        Login = "ann";
        Password.Assign(kPassword);
    }
};

// Greeting and the EHLO before TLS, offering `capabilities`.
SmtpScript BeforeTls(const std::string& capabilities) {
    // The first line's "250-" leaves the reply open, so `capabilities` has to end with a "250 "
    // line, as in "250-STARTTLS\r\n250 AUTH PLAIN\r\n". Without one the client would go on waiting
    // for the rest of the reply.
    return SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n" + capabilities);
}

class CSMTPConnectionSecureTest : public ::testing::Test {
protected:
    // Connects with `security` and the login; the server's session afterwards.
    bool Run(ScriptedSmtpServer& server, TransportSecurity security, bool withLogin = true) {
        // Declared before the connection, so it is destroyed after it and the pointer given to
        // Connect stays valid for the connection's whole life.
        const AnnsLogin login;
        CSMTPConnection connection;
        const bool ok = connection.Connect(QT("127.0.0.1"), server.Port(), security,
                                           withLogin ? &login : nullptr);
        // Only a connection that succeeded is ended here. A QUIT expected after a failed Connect
        // must therefore come from Connect itself.
        if (ok) connection.Disconnect();
        // Taken after Disconnect, so that its QUIT is among the commands the tests compare.
        session_ = server.Session(0);
        // The check covers the entries since the last log_.Clear(), on success and on failure
        // alike, so each test that goes through Run also proves that no form of the password was
        // logged.
        for (const std::string& text : log_.Texts()) {
            for (const char* secret : {kPassword, kPlainBlob, kPasswordB64}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
        }
        return ok;
    }

    // Gives the name in the expected "EHLO client.test".
    FixedHostName hostName_;
    // Its s_ members carry over from one connection to the next within a test: a test that loops
    // over cases has to set or clear the ones it relies on.
    PassThroughTls tls_;
    EventLogCapture log_;
    test::SmtpSession session_;
};

// The login must follow the second EHLO reply alone. The first one offers PLAIN in all cases, so a
// client that kept the old capabilities would send AUTH PLAIN in the LOGIN case and in the case
// with no AUTH.
TEST_F(CSMTPConnectionSecureTest, StartTlsThenEhloAgainThenTheLoginOfferedInsideTls) {
    struct Case {
        const char* name;
        std::string afterTls;  // the server's answers from the second EHLO on
        // Without the final QUIT, which the loop adds. The length also selects the server's answer
        // to AUTH, so it can't be changed freely.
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
        // More than four commands mean the LOGIN dialogue: its list has six, so AUTH gets a 334
        // and the name and password lines follow. The PLAIN list has four, and its single AUTH
        // line is answered 235 at once. The two other keys are kLoginB64 and kPasswordB64 in upper
        // case, while session_.commands keeps the lines as they were sent.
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
        // Exactly one entry: one handshake per connection, made for the host that was given to
        // Connect.
        EXPECT_EQ(tls_.s_hosts, std::vector<std::string>{"127.0.0.1"}) << c.name;
        EXPECT_TRUE(log_.Events().empty()) << c.name;
        // The list grows with each handshake; left as it is, the next case would find two hosts
        // instead of one.
        tls_.s_hosts.clear();
    }
}

TEST_F(CSMTPConnectionSecureTest, ImplicitTlsStartsBeforeTheGreetingAndNeedsNoStartTls) {
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 ready\r\n")
                                  .Answer("250-hello\r\n250 AUTH PLAIN\r\n")
                                  .Serve({{"AUTH", "235 welcome\r\n"}}));
    EXPECT_TRUE(Run(server, TransportSecurity::ImplicitTls));
    // One EHLO is enough here: nothing was learned before TLS that would have to be asked again.
    EXPECT_EQ(session_.commands,
              (std::vector<std::string>{"EHLO client.test", std::string("AUTH PLAIN ") + kPlainBlob,
                                        "QUIT"}));
    EXPECT_EQ(tls_.s_closed, 1);
}

// AUTH is offered, but Connect gets a null login: the session must still succeed and go from EHLO
// straight to QUIT.
TEST_F(CSMTPConnectionSecureTest, WithoutCredentialsNoLoginIsTried) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 AUTH PLAIN\r\n").Serve());
    EXPECT_TRUE(Run(server, TransportSecurity::ImplicitTls, false));
    EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO client.test", "QUIT"}));
}

// With no login, a server that offers AUTH gets no AUTH, and one warning says
// which netrc file was read (or that none is named); a server that offers no
// AUTH needs none and gets no warning. The plain session reads no netrc at all.
TEST_F(CSMTPConnectionSecureTest, NoLoginForAServerThatOffersAuthIsAWarningNamingTheFile) {
    // Static, so that the lambda below can read it without a capture and each case can change it
    // while the same replacement stays installed.
    static tstring s_netrc;  // the value of the first netrc variable; empty: none set
    ScopedSystemCall<sys::Dword(const tchar*, tchar*, sys::Dword)> environment{
        &sys::SystemCallTable::GetEnvironmentVariable,
        [](const tchar* name, tchar* buffer, sys::Dword size) -> sys::Dword {
            // Every variable but the first netrc one reads as not set, whatever the machine
            // running the test has in its environment.
            if (s_netrc.empty() || tstring(name) != sys::kNetrcLocations[0].variable) return 0;
            // Keeps the contract of the replaced call: a buffer too small gets the size needed
            // with the terminator, a success gives the length without it. The 21 characters of
            // "/home/ann/.netrc-mail" need a buffer of 22; with 21 the result is 22 and nothing is
            // written, with 22 it is 21.
            if (s_netrc.size() + 1 > size) return static_cast<sys::Dword>(s_netrc.size() + 1);
            s_netrc.copy(buffer, s_netrc.size());
            // tstring::copy writes no terminator, so it is added here; the size check above has
            // left room for it.
            buffer[s_netrc.size()] = 0;
            return static_cast<sys::Dword>(s_netrc.size());
        }};
    const std::string prefix = "CSMTPConnection::Connect: SMTP server ('127.0.0.1') on port (";
    // The file named in the warning is the variable's value followed by the suffix of the same
    // location, so the expected text takes the suffix from the table too.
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
        // A netrc file is named in this case as well, which shows that the missing AUTH offer
        // alone keeps the warning away.
        if (c.warning.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, sys::kEventWarning);
        EXPECT_EQ(events[0].eventId, 0);
        // The port is known only once the server exists, so "%d" holds its place: on port 2525,
        // "%d) offers AUTH" becomes "2525) offers AUTH".
        std::string expected = c.warning;
        expected.replace(expected.find("%d"), 2, std::to_string(server.Port()));
        EXPECT_EQ(events[0].Utf8Text(), prefix + expected);
    }
    s_netrc.clear();
}

// A mechanism asked for by name (`;auth=`) is a login asked for: without a
// netrc login the session ends before any mail goes out unauthenticated.
TEST_F(CSMTPConnectionSecureTest, AMechanismAskedForWithoutALoginFailsTheConnect) {
    ScriptedSmtpServer server(
        SmtpScript().Send("220 ready\r\n").Answer("250-hello\r\n250 AUTH PLAIN\r\n").Serve());
    CSMTPConnection connection;
    // Has to come before Connect, since the login is part of Connect.
    connection.RequestLoginMechanism(QT("PLAIN"));
    // Clears what an earlier call may have left, so the 530 read below can only come from this
    // Connect.
    CallStatus::Reset();
    EXPECT_FALSE(connection.Connect(QT("127.0.0.1"), server.Port(), TransportSecurity::ImplicitTls,
                                    nullptr));
    tchar status[CallStatus::kTextCapacity];
    EXPECT_EQ(CallStatus::Read(status, CallStatus::kTextCapacity), 530);
    EXPECT_EQ(test::Utf8(status),
              "530 5.7.0 A login with PLAIN was asked for, but the netrc file holds none for the "
              "host");
    session_ = server.Session(0);
    // Disconnect is not called here: Connect sends the QUIT itself when it gives up, and no AUTH
    // goes out before it.
    EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO client.test", "QUIT"}));
    const auto events = log_.Events();
    // An error, where the same lack of a login without a requested mechanism is only a warning and
    // the session goes on.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, sys::kEventError);
    EXPECT_EQ(events[0].Utf8Text(),
              "CSMTPConnection::Login: The server text asks for the login mechanism ('PLAIN'), "
              "but no netrc login was found for SMTP server ('127.0.0.1') on port (" +
                  std::to_string(server.Port()) + ").");
}

// EHLO gives the HELO name too: under a host name that is no domain, the
// literal of the local address, before TLS and inside it.
TEST_F(CSMTPConnectionSecureTest, EhloGivesTheAddressLiteralForAnInvalidHostName) {
    // Replaces the fixture's host name for this test only. The underscore is what makes it no
    // valid domain.
    FixedHostName badHost("bad_host");
    ScriptedSmtpServer server(
        BeforeTls("250 STARTTLS\r\n").Answer("220 go ahead\r\n").Answer("250 hello\r\n").Serve());
    EXPECT_TRUE(Run(server, TransportSecurity::StartTls, false));
    EXPECT_EQ(session_.commands, (std::vector<std::string>{"EHLO [127.0.0.1]", "STARTTLS",
                                                           "EHLO [127.0.0.1]", "QUIT"}));
}

// Each case stops Connect at a different step, and the commands show how far it got. Where the
// SMTP dialogue still works the session ends with QUIT; after a failed handshake nothing more is
// sent.
TEST_F(CSMTPConnectionSecureTest, EachFailureLeavesItsEntriesAndEndsTheSession) {
    struct Case {
        const char* name;
        TransportSecurity security;
        SmtpScript script;
        // Empty lets the handshake succeed. Otherwise it holds the kind of failure, which selects
        // the wording of the entry, and the library's code, shown there in parentheses, such as
        // (10).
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
        // XOAUTH2 only when asked for.
        {"no mechanism of ours",
         TransportSecurity::ImplicitTls,
         SmtpScript().Send("220 ready\r\n").Answer("250 AUTH GSSAPI NTLM XOAUTH2\r\n").Serve(),
         {},
         {"EHLO client.test", "QUIT"},
         {"CSMTPConnection::Login: SMTP server ('127.0.0.1') on port ("}},
    };
    for (const Case& c : cases) {
        ScriptedSmtpServer server(c.script);
        // Set for every case, also when empty: the refused login comes after a failing handshake
        // and would never reach AUTH if that failure were still in force.
        tls_.s_failure = c.tlsFailure;
        log_.Clear();
        EXPECT_FALSE(Run(server, c.security)) << c.name;
        EXPECT_EQ(session_.commands, c.commands) << c.name;
        const std::vector<std::string> texts = log_.Texts();
        // Stops the test on a different count, so an extra entry is noticed and the loop below
        // can't index past the expected ones.
        ASSERT_EQ(texts.size(), c.entries.size())
            << c.name << ": " << ::testing::PrintToString(texts);
        for (size_t i = 0; i < texts.size(); ++i) {
            // rfind from position 0 can match only at the start, so this tests for a prefix. The
            // expected texts stop before the port, which differs from run to run.
            EXPECT_EQ(texts[i].rfind(c.entries[i], 0), 0u) << c.name << ": " << texts[i];
        }
    }
}

// SMTPUTF8 counts as the EHLO inside TLS offers it; a mail with a mailbox
// that is not ASCII then goes out with it, or fails before MAIL.
TEST_F(CSMTPConnectionSecureTest, SmtpUtf8IsWhatTheEhloInsideTlsOffers) {
    struct Case {
        const char* name;
        TransportSecurity security;
        // Ends with the last EHLO reply; the loop adds Serve for the rest of the session.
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
    // The \xB6 escape ends at the 'r', which is no hex digit. A letter from a to f in that place
    // would be read as part of the escape.
    const std::string jorg = "j\xC3\xB6rg@example.test";
    // A copy, because Serve adds a step to the script and the cases are const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script.Serve());
        log_.Clear();
        CSMTPMessage message;
        // Only the sender is not ASCII, so the sender alone decides whether the mail needs
        // SMTPUTF8.
        message.From = CSMTPAddress(*test::HostText(jorg), tstring());
        message.To.push_back(CSMTPAddress(QT("bo@b.test"), tstring()));
        CSMTPConnection connection;
        ASSERT_TRUE(connection.Connect(QT("127.0.0.1"), server.Port(), c.security, nullptr));
        EXPECT_EQ(connection.OffersSmtpUtf8(), c.offered);
        EXPECT_EQ(connection.MessageSend(message), c.offered);
        connection.Disconnect();
        const test::SmtpSession session = server.Session(0);
        // Compares the whole line: the address must go out as raw UTF-8 bytes and the parameter
        // must follow it.
        const auto mail = std::find(session.commands.begin(), session.commands.end(),
                                    "MAIL FROM:<" + jorg + "> SMTPUTF8");
        EXPECT_EQ(mail != session.commands.end(), c.offered);
        if (!c.offered) {
            EXPECT_EQ(session.commands.back(), "QUIT");
            // EHLO directly before QUIT shows that the mail was turned down before anything of it
            // was sent, even the GARBAGE probe that otherwise goes ahead of MAIL.
            EXPECT_EQ(session.commands[session.commands.size() - 2], "EHLO client.test");
            EXPECT_EQ(log_.Texts(), std::vector<std::string>{
                                        "CSMTPConnection::MessageSend: Address ('" +
                                        test::Utf8(message.From.EmailAddress) +
                                        "') is not ASCII, and the SMTP server does not offer "
                                        "SMTPUTF8."});
        }
    }
}

}  // namespace
}  // namespace quor
