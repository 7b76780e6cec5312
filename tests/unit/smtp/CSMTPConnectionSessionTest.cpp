// The SMTP session against the scripted server over real sockets: greeting
// and HELO, reply reading (pieces, multi-line replies, codes, silence, a
// closed peer, a full buffer), RCPT and QUIT.
#include "smtp/CSMTPConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "message/MessageId.h"
#include "support/EventLogCapture.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::EventLogCapture;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::SmtpSession;
using test::T;

// The entry of a read whose time ran out before a single byte came. A read that got some bytes
// first ends with those between the quotes instead.
constexpr const char* kTimeoutEmpty =
    "CSMTPConnection::ReadResponse: Timeout error (current timeout = 2 seconds).\r\nLast command "
    "response: ''";

std::string Closed(const std::string& held) {
    return "CSMTPConnection::ReadResponse: The server closed the connection before its reply was "
           "complete.\r\nLast command response: '" +
           held + "'";
}

// Builds the entry for a reply with the wrong code. `text` is the whole reply as received, with
// the line ends between its lines but without the last one, for example "250-one\r\n550 no such
// user" with 250 expected and 550 received.
std::string Mismatch(int expected, int received, const std::string& text) {
    return "CSMTPConnection::ReadResponse: Expected response (" + std::to_string(expected) +
           ") does not match received response (" + std::to_string(received) +
           ").\r\nLast command response: '" + text + "'";
}

// Connect leaves this entry when the greeting is wrong, late or cannot be read. A refused HELO is
// reported differently, with the text of the command, so the two entries tell which step failed.
std::string LoginFailed(int port) {
    return "CSMTPConnection::Connect: Unexpected response was received for login command on SMTP "
           "Server ('127.0.0.1') on port (" +
           std::to_string(port) + ").";
}

// The greeting 220 and the HELO exchange, then `rest`.
SmtpScript Greeted(SmtpScript rest = SmtpScript().Serve()) {
    // Scripts only grow at the end, so `rest` cannot simply be put behind the greeting. Its steps
    // are replayed one by one onto a new script, each through the call that made it.
    SmtpScript script;
    script.Send("220 ready\r\n").Answer("250 hello\r\n");
    for (const auto& step : rest.Steps()) {
        using Kind = SmtpScript::Step::Kind;
        // Each kind of step needs its own case here. One without a case would be left out of the
        // copied script without any sign, and the server would then answer out of step.
        switch (step.kind) {
            case Kind::Send: script.Send(step.text); break;
            case Kind::ReadLine: script.ReadLine(); break;
            case Kind::ReadData: script.ReadData(); break;
            case Kind::Silence: script.Silence(step.duration); break;
            case Kind::Stall: script.Stall(step.duration); break;
            case Kind::Close: script.Close(); break;
            case Kind::Abort: script.Abort(); break;
            case Kind::Serve: script.Serve(step.replies); break;
        }
    }
    return script;
}

TEST(CSMTPConnectionSessionTest, ConnectGreetsSaysHeloAndDisconnectSaysQuit) {
    test::FixedHostName host;
    ScriptedSmtpServer server;
    EventLogCapture log;
    {
        // The inner block destroys the connection before the session is read. The exact bytes
        // checked below therefore also show that the destructor sends no second QUIT after
        // Disconnect.
        CSMTPConnection connection;
        EXPECT_FALSE(connection.IsConnected());
        ASSERT_TRUE(test::ConnectTo(connection, server));
        EXPECT_TRUE(connection.IsConnected());
        // This is the code of the HELO reply, the last one read, and no longer the 220 of the
        // greeting.
        EXPECT_EQ(connection.ResponseCode(), 250);
        EXPECT_TRUE(connection.Disconnect());
        EXPECT_FALSE(connection.IsConnected());
    }
    const SmtpSession session = server.Session(0);
    EXPECT_EQ(session.received, "HELO client.test\r\nQUIT\r\n");
    // The client must close its socket after QUIT and not leave that to the server.
    EXPECT_TRUE(session.clientClosed);
    EXPECT_EQ(session.error, "");
    EXPECT_TRUE(log.Texts().empty());
}

// Disconnect is not called, so the QUIT seen by the server can come only from the destructor.
TEST(CSMTPConnectionSessionTest, DestroyingAReadySessionSaysQuit) {
    ScriptedSmtpServer server;
    {
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
    }
    EXPECT_EQ(server.Session(0).commands.back(), "QUIT");
}

// The HELO name is the system's when it is a domain name; "localhost" when
// the system gives none that can stand in a command line; else the literal of
// the socket's local address, here the real one of the loopback connection.
TEST(CSMTPConnectionSessionTest, TheHeloNameIsADomainOrTheLocalAddressLiteral) {
    struct Case {
        std::string name;
        int result;
        std::string canonical;  // empty: the lookup fails
        std::string helo;
    };
    const std::string literal = "HELO [127.0.0.1]";
    const std::string label63(63, 'a');
    const Case cases[] = {
        // The canonical name when it is qualified, whatever the short name.
        {"vm", 0, "vm.example.org", "HELO vm.example.org"},
        {"Host-01", 0, "host-01.corp.example", "HELO host-01.corp.example"},
        {"mail-client.example.org", 0, "mx.example.org", "HELO mx.example.org"},
        // A short name whose lookup gives nothing qualified, or fails.
        {"vm", 0, "vm", literal},
        {"vm", 0, "", literal},
        {"vm", 0, "localhost", literal},
        {"vm", 0, "bad_host.example", literal},
        // A qualified name of the system's own when the lookup gives none.
        {"mail-client.example.org", 0, "", "HELO mail-client.example.org"},
        {"mail-client.example.org", 0, "mail-client", "HELO mail-client.example.org"},
        {"3com.example", 0, "", "HELO 3com.example"},
        {label63 + ".example", 0, "", "HELO " + label63 + ".example"},
        // No name, or none that can stand in a command line or is a domain.
        {"", 0, "", literal},
        {"ignored", -1, "", literal},
        {"evil\r\nRCPT TO:<x@y>", 0, "", literal},
        {"bare\nline", 0, "", literal},
        {"bad_host", 0, "", literal},
        {"host.example.", 0, "", literal},
        {"host..example", 0, "", literal},
        {".host.example", 0, "", literal},
        {"-host.example", 0, "", literal},
        {"host-.example", 0, "", literal},
        {"a" + label63 + ".example", 0, "", literal},
        {std::string(120, 'h'), 0, "", literal},
        {"h\xC3\xB4te.example", 0, "", literal},
        {"my host", 0, "", literal},
        {"192.0.2.7", 0, "", literal},
        {"host.123", 0, "", literal},
    };
    ScriptedSmtpServer server;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name + " / " + cases[i].canonical);
        test::FixedHostName host(cases[i].name, cases[i].result, cases[i].canonical);
        CSMTPConnection connection;
        ASSERT_TRUE(test::ConnectTo(connection, server));
        EXPECT_EQ(T(cases[i].helo.substr(5)), connection.HeloName());
        connection.Disconnect();
        EXPECT_EQ(server.Session(i).commands.at(0), cases[i].helo);
    }
}

// The canonical name is looked up once per connection: not kept from the
// connection before (the host's name or address may have changed since).
TEST(CSMTPConnectionSessionTest, TheCanonicalNameIsLookedUpOncePerConnection) {
    test::FixedHostName host("vm", 0, "vm.example.org");
    ScriptedSmtpServer server;
    CSMTPConnection connection;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(test::ConnectTo(connection, server));
        EXPECT_EQ(connection.HeloName(), T("vm.example.org"));
        connection.Disconnect();
        EXPECT_EQ(test::FixedHostName::s_canonicalLookups, round);
    }
}

// Over IPv6 the literal is RFC 5321's "[IPv6:...]", and the Message-ID's
// right side with it.
TEST(CSMTPConnectionSessionTest, OverIPv6TheHeloLiteralIsTheIPv6Form) {
    if (!ScriptedSmtpServer::IPv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 on ::1";
    test::FixedHostName host("bad_host");
    ScriptedSmtpServer server(SmtpScript::WellBehaved(), ScriptedSmtpServer::Loopback::IPv6);
    CSMTPConnection connection;
    // The host as the server text gives it to the connection: without brackets.
    ASSERT_TRUE(connection.Connect(T("::1").c_str(), server.Port()));
    // The three colons are right: one ends the tag "IPv6:" and two belong to the address "::1".
    EXPECT_EQ(connection.HeloName(), T("[IPv6:::1]"));
    const std::string id = test::Utf8(NewMessageId(connection.HeloName()));
    // Comparing from the "@" to the end also shows that nothing, not even a closing angle bracket,
    // follows the literal.
    EXPECT_EQ(id.substr(id.find('@')), "@[IPv6:::1]");
    connection.Disconnect();
    EXPECT_EQ(server.Session(0).commands.at(0), "HELO [IPv6:::1]");
}

// Without the local address the invalid name gives way to "localhost".
TEST(CSMTPConnectionSessionTest, AnInvalidHostNameWithoutTheLocalAddressGivesLocalhost) {
    test::FixedHostName host("bad_host");
    // Makes the query for the socket's own address fail, which takes away the source of the
    // literal. The connect itself does not need it and goes through.
    test::ScopedSystemCall<int(sys::Socket, sys::SockAddr*, int*)> noAddress{
        &sys::SystemCallTable::getsockname,
        [](sys::Socket, sys::SockAddr*, int*) { return sys::kSocketError; }};
    ScriptedSmtpServer server;
    EventLogCapture log;
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    connection.Disconnect();
    EXPECT_EQ(server.Session(0).commands.at(0), "HELO localhost");
    // Falling back to "localhost" is no error and leaves no entry.
    EXPECT_TRUE(log.Texts().empty());
}

TEST(CSMTPConnectionSessionTest, ConnectWithoutAHostCreatesNoSocket) {
    EventLogCapture log;
    static std::atomic<int> sockets{0};
    // Counts the call and passes it on, so a wrong attempt would show in the count. No scripted
    // server is started here that could add sockets of its own.
    test::ScopedSystemCall countSockets(&sys::SystemCallTable::socket, [](int f, int t, int p) {
        ++sockets;
        return sys::DefaultSystemCalls().socket(f, t, p);
    });
    CSMTPConnection connection;
    // A null and an empty host are treated alike. Each leaves the same single entry, which is why
    // the expected list holds it twice.
    EXPECT_FALSE(connection.Connect(nullptr, 25));
    EXPECT_FALSE(connection.Connect(T("").c_str(), 25));
    EXPECT_EQ(sockets, 0);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>(
                               2, "CSMTPConnection::Connect: Hostname parameter is empty.")));
}

TEST(CSMTPConnectionSessionTest, ARefusedConnectionLeavesThreeEntriesAndNoSession) {
    const int port = ScriptedSmtpServer::RefusingPort();
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(connection.Connect(T("127.0.0.1").c_str(), port));
    EXPECT_FALSE(connection.IsConnected());
    // The entries are taken after this call, so the count of three also shows that a Disconnect
    // without a session adds none.
    EXPECT_FALSE(connection.Disconnect()) << "nothing to say QUIT to";
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 3u);
    // Only the beginning is compared, which leaves the error number after it open.
    EXPECT_EQ(
        texts[0].rfind("CSMTPSocket::Connect: Socket failed to connect. connect returned (", 0),
        0u);
    EXPECT_EQ(texts[1],
              "CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1') on "
              "port (" +
                  std::to_string(port) + ").");
    // The socket reports first and the connection after it, so the entries run from the cause to
    // its effect.
    EXPECT_EQ(texts[2],
              "CSMTPConnection::Connect: Failed to connect to SMTP server ('127.0.0.1') "
              "on port (" +
                  std::to_string(port) + ").");
}

TEST(CSMTPConnectionSessionTest, ASocketThatCannotBeCreatedEndsConnectBeforeAnyConnect) {
    EventLogCapture log;
    test::ScopedSystemCall noSocket(&sys::SystemCallTable::socket,
                                    [](int, int, int) { return sys::kInvalidSocket; });
    test::ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10024; });
    test::ScopedSystemCall noConnect(&sys::SystemCallTable::connect,
                                     [](sys::Socket, const sys::SockAddr*, int) -> int {
                                         ADD_FAILURE() << "connect without a socket";
                                         return sys::kSocketError;
                                     });
    CSMTPConnection connection;
    EXPECT_FALSE(connection.Connect(T("127.0.0.1").c_str(), 25));
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPSocket::Create: Failed to create socket.  socket returned (10024).",
                  "CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1') on port "
                  "(25).",
                  "CSMTPConnection::Connect: Failed to connect to SMTP server ('127.0.0.1') on "
                  "port (25)."}));
}

// The library's environment can be seen unstarted only in a process whose
// earlier tests made no socket (as when each test runs on its own).
TEST(CSMTPConnectionSessionTest, ASocketEnvironmentThatCannotStartEndsConnectBeforeAnySocket) {
    static int startups = 0;
    startups = 0;
    EventLogCapture log;
    test::ScopedSystemCall failStartup(&sys::SystemCallTable::WSAStartup,
                                       [](sys::Word, sys::WsaData*) {
                                           ++startups;
                                           return 10091;  // WSASYSNOTREADY
                                       });
    test::ScopedSystemCall noSocket(&sys::SystemCallTable::socket, [](int, int, int) {
        ADD_FAILURE() << "a socket without the environment";
        return sys::kInvalidSocket;
    });
    CSMTPConnection connection;
    if (startups == 0) GTEST_SKIP() << "the socket library was started by an earlier test";
    EXPECT_FALSE(connection.Connect(T("127.0.0.1").c_str(), 25));
    const std::vector<std::string> texts = log.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2],
              "CSMTPSocket::Create: WinSock environment failed to initialize.");
    EXPECT_EQ(texts.back(), "CSMTPConnection::Connect: Failed to create client socket connection.");
}

TEST(CSMTPConnectionSessionTest, DisconnectWithoutASessionSendsAndReportsNothing) {
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(connection.Disconnect());
    EXPECT_TRUE(log.Texts().empty());
}

// Greetings the session accepts, however they are cut into pieces.
TEST(CSMTPConnectionSessionTest, GreetingsInPiecesAndOnSeveralLinesAreReadWhole) {
    // The cuts fall where a reader could go wrong: inside the code, between "\r" and "\n", and
    // between a continuation line and the last one. "220\r\n" has neither a blank nor a text and
    // still counts as a last line.
    const std::vector<std::vector<std::string>> greetings = {
        {"220 ready\r\n"},
        {"22", "0 ready\r\n"},
        {"220 ready\r", "\n"},
        {"220-first line\r\n220-second line\r\n220 last line\r\n"},
        {"220-first line\r\n", "220 last line\r\n"},
        {"220-fir", "st line\r", "\n220-second\r\n2", "20 last\r\n"},
        {"220\r\n"},
    };
    // One script per greeting, used by the connections in the same order. The pause of 40 ms
    // between pieces is there so that they arrive in separate receives and are not joined into
    // one.
    std::vector<SmtpScript> scripts;
    for (const auto& pieces : greetings)
        scripts.push_back(SmtpScript().SendPieces(pieces, 40ms).Answer("250 hello\r\n").Serve());
    ScriptedSmtpServer server(scripts);
    EventLogCapture log;
    for (size_t i = 0; i < greetings.size(); ++i) {
        SCOPED_TRACE(i);
        CSMTPConnection connection;
        // With only a part of the greeting read, its rest would be taken as
        // the answer to HELO, and the QUIT's reply would be one late.
        EXPECT_TRUE(test::ConnectTo(connection, server));
        EXPECT_TRUE(connection.Disconnect());
        // HELO and QUIT, each sent once: a greeting in several pieces must not lead to a repeated
        // command.
        EXPECT_EQ(server.Session(i).commands.size(), 2u);
    }
    EXPECT_TRUE(log.Texts().empty());
}

// Replies to RCPT on one session: the code of the last line decides, a reply
// without a number never matches, and bytes after a reply's last line are
// not the next reply.
TEST(CSMTPConnectionSessionTest, RepliesAreJudgedByTheCodeOfTheirLastLine) {
    struct Case {
        std::vector<std::string> pieces;
        bool accepted;
        int code;
        std::string text;  // the reply as reported when it is refused
    };
    // At most three digits count, after any leading blanks: "2500 OK" gives 250, "25" and "25O"
    // (with a letter O) give 25, and "OK then" gives 0. In a reply of several lines the last one
    // wins in both directions: 250 then 550 is refused, 550 then 250 is accepted. A 251 is refused
    // too, because exactly 250 is expected.
    const std::vector<Case> cases = {
        {{"250 OK\r\n"}, true, 250, ""},
        {{"2", "50 O", "K\r\n"}, true, 250, ""},
        {{"2500 OK\r\n"}, true, 250, ""},
        {{"  250 OK\r\n"}, true, 250, ""},
        {{"250\r\n"}, true, 250, ""},
        {{"250-one\r\n250-two\r\n250 three\r\n"}, true, 250, ""},
        {{"250-one\r\n", "250-tw", "o\r\n250 three\r\n"}, true, 250, ""},
        {{"250-one\r\n550 no such user\r\n"}, false, 550, "250-one\r\n550 no such user"},
        {{"550-no\r\n", "250 yes\r\n"}, true, 250, ""},
        {{"251 User not local; will forward\r\n"}, false, 251, "251 User not local; will forward"},
        {{"25\r\n"}, false, 25, "25"},
        // The code before is 250, but a reply without a number is no 250.
        {{"OK then\r\n"}, false, 0, "OK then"},
        {{"25O oops\r\n"}, false, 25, "25O oops"},
        {{"250 OK\r\n250 stray\r\n"}, true, 250, ""},
        {{"550 refused\r\n"}, false, 550, "550 refused"},
    };
    // Builds one long session: for each case the server reads a RCPT line and then sends that
    // case's pieces. The closing Serve answers the QUIT. Sending one RCPT more or less than there
    // are cases would shift each later answer.
    SmtpScript rest;
    for (const auto& c : cases) rest.ReadLine().SendPieces(c.pieces, 40ms);
    rest.Serve();
    ScriptedSmtpServer server(Greeted(rest));

    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.pieces[0]);
        // Created anew in each pass, so it holds the entries of this case alone.
        EventLogCapture log;
        // Keeps its line end because the entry quotes the command as it is sent, "\r\n" included.
        const std::string rcpt = "RCPT TO:<u" + std::to_string(i) + "@example.com>\r\n";
        EXPECT_EQ(
            connection.SendRCPTCommand(test::Address("u" + std::to_string(i) + "@example.com")),
            c.accepted);
        EXPECT_EQ(connection.ResponseCode(), c.code);
        if (c.accepted) {
            EXPECT_TRUE(log.Texts().empty());
        } else {
            EXPECT_EQ(log.Texts(),
                      (std::vector<std::string>{
                          Mismatch(250, c.code, c.text),
                          "CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
                          "('" +
                              rcpt + "') command."}));
            // Checked only for refused replies. An accepted one leaves the stored text as it was,
            // so there would be nothing of this case to compare.
            EXPECT_EQ(test::Utf8(connection.LastCommandResponse()), c.text);
        }
    }
    // Succeeds only if QUIT gets its own 221, so it also shows that no reply of the cases before,
    // such as the "250 stray" line, was left over.
    EXPECT_TRUE(connection.Disconnect());
}

// LastCommandResponse is the text of the last failure and not of the last command. After a success
// it still holds an older refusal, so it says nothing about whether the latest command worked;
// ResponseCode does follow each reply.
TEST(CSMTPConnectionSessionTest, AMatchingReplyLeavesTheLastRefusedReplyAsItWas) {
    ScriptedSmtpServer server(
        Greeted(SmtpScript().Answer("550 first\r\n").Answer("250 OK\r\n").Serve()));
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    EventLogCapture log;
    EXPECT_FALSE(connection.SendRCPTCommand(test::Address("a@example.com")));
    EXPECT_EQ(test::Utf8(connection.LastCommandResponse()), "550 first");
    EXPECT_TRUE(connection.SendRCPTCommand(test::Address("b@example.com")));
    EXPECT_EQ(test::Utf8(connection.LastCommandResponse()), "550 first");
}

TEST(CSMTPConnectionSessionTest, AnEmptyRecipientIsNotSent) {
    ScriptedSmtpServer server;
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    EventLogCapture log;
    // The display name does not make up for the missing address.
    EXPECT_FALSE(connection.SendRCPTCommand(test::Address("", "Nobody")));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPConnection::SendRCPTCommand: Recipient email address is "
                               "empty."}));
    connection.Disconnect();
    EXPECT_EQ(server.Session(0).commands.size(), 2u) << "HELO and QUIT only";
}

TEST(CSMTPConnectionSessionTest, AGreetingOf554IsReportedThenQuitIsSent) {
    // The answer 221 is meant for QUIT, the only command the client may send after this greeting.
    // With it the QUIT adds no third entry.
    ScriptedSmtpServer server(SmtpScript().Send("554 no service here\r\n").Answer("221 bye\r\n"));
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{Mismatch(220, 554, "554 no service here"),
                                                     LoginFailed(server.Port())}));
    const SmtpSession session = server.Session(0);
    // Comparing all received bytes shows that HELO is not sent once the greeting is refused.
    EXPECT_EQ(session.received, "QUIT\r\n");
    EXPECT_TRUE(session.clientClosed) << "the socket is closed";
}

// The greeting is accepted here, so the failure belongs to HELO and the entry names that command.
// QUIT still follows, because the server is there to hear it.
TEST(CSMTPConnectionSessionTest, ARefusedHeloIsReportedWithTheCommand) {
    test::FixedHostName host;
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n").Answer("501 bad name\r\n").Serve());
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               Mismatch(250, 501, "501 bad name"),
                               "CSMTPConnection::Connect: Unexpected response was received for "
                               "('HELO client.test\r\n') command."}));
    EXPECT_EQ(server.Session(0).commands.back(), "QUIT");
}

// What stands after the last line of a reply is dropped, never read as the
// reply to the next command.
TEST(CSMTPConnectionSessionTest, BytesAfterTheLastLineOfAReplyAreNotTheNextReply) {
    // If the early 250 were kept, it would pass for the reply to HELO and Connect would succeed.
    // The 554 in the first entry shows that the real answer was read.
    ScriptedSmtpServer server(
        SmtpScript().Send("220 hi\r\n250 too early\r\n").Answer("554 go away\r\n").Serve());
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    ASSERT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Texts()[0], Mismatch(250, 554, "554 go away"));
}

// A line the server sends unasked, in a piece of its own after a reply,
// is dropped before the next command: a refused recipient stays refused.
TEST(CSMTPConnectionSessionTest, ALineSentUnaskedIsNotTheReplyToTheNextCommand) {
    // The silence of 50 ms puts the stray line in a piece of its own, so that it comes after the
    // HELO reply has been read. Had it come in the same piece, this would be the case of the test
    // above.
    ScriptedSmtpServer server(SmtpScript()
                                  .Send("220 hi\r\n")
                                  .Answer("250 hello\r\n")
                                  .Silence(50ms)
                                  .Send("250 stray\r\n")
                                  .Answer("550 no such user\r\n")
                                  .Serve());
    EventLogCapture log;
    // Holds the client's socket handle, which the connection does not give out, so that the test
    // can wait on it. The spy is installed after the server is built, so the value comes from
    // Connect.
    static std::atomic<sys::Socket> created{sys::kInvalidSocket};
    test::ScopedSystemCall spy(&sys::SystemCallTable::socket, [](int f, int t, int p) {
        // Stores the handle and returns it in one step, so Connect gets the real socket.
        return created = sys::DefaultSystemCalls().socket(f, t, p);
    });
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    // The stray line has arrived once the socket is readable again.
    sys::FdSet readSet{};
    readSet.fd_count = 1;
    readSet.fd_array[0] = created;
    sys::TimeVal limit{};
    limit.tv_sec = 10;
    // Without this wait the RCPT could go out before the stray line arrives, and the outcome would
    // depend on timing. The real call is used with a limit of 10 seconds, so a line that does not
    // come fails the test and does not hang it.
    ASSERT_EQ(sys::DefaultSystemCalls().select(0, &readSet, nullptr, nullptr, &limit), 1);
    EXPECT_FALSE(connection.SendRCPTCommand(test::Address("bob@example.com")));
    ASSERT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Texts()[0], Mismatch(250, 550, "550 no such user"));
}

TEST(CSMTPConnectionSessionTest, AFailedHeloSendIsReportedAndQuitIsStillTried) {
    test::FixedHostName host;
    // The script has no answer for HELO, since that command does not reach the server. The first
    // line it reads must be the QUIT.
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n").Answer("221 bye\r\n"));
    EventLogCapture log;
    test::FailingSend failHelo("HELO", false);
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPSocket::SendA: Failed to send buffer. send returned (10054).",
                               "CSMTPSocket::Send: SendA failed.",
                               "CSMTPConnection::Connect: Failed to send ('HELO client.test\r\n') "
                               "command."}));
    // Nothing of the failed HELO may be in the bytes, and QUIT must still have been sent.
    EXPECT_EQ(server.Session(0).received, "QUIT\r\n");
}

// A failed QUIT send is followed by a reply read all the same; its outcome
// is Disconnect's.
TEST(CSMTPConnectionSessionTest, AFailedQuitSendStillReadsTheReply) {
    // The 221 is sent without waiting for a command, because the failing QUIT does not arrive. The
    // pause keeps it back until Disconnect is reading; if it came earlier it could be dropped like
    // other bytes that wait before a command.
    ScriptedSmtpServer server(Greeted(SmtpScript().Silence(300ms).Send("221 bye anyway\r\n")));
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    EventLogCapture log;
    test::FailingSend failQuit("QUIT\r\n", true);
    // True in spite of the failed send, since the code that was read is the expected 221. The
    // failure is visible only in the log.
    EXPECT_TRUE(connection.Disconnect());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPSocket::SendA: Failed to send buffer. send returned (10054).",
                               "CSMTPSocket::Send: SendA failed.",
                               "CSMTPConnection::Disconnect: Failed to send ('QUIT\r\n') "
                               "command."}));
}

TEST(CSMTPConnectionSessionTest, AQuitAnsweredWithAnotherCodeIsReported) {
    ScriptedSmtpServer server(Greeted(SmtpScript().Answer("500 what\r\n")));
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    EventLogCapture log;
    // The result tells that QUIT was not answered with 221, but the session is over all the same,
    // as the next line checks. A caller cannot try again on this connection.
    EXPECT_FALSE(connection.Disconnect());
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               Mismatch(221, 500, "500 what"),
                               "CSMTPConnection::Disconnect: Unexpected response was received for "
                               "('QUIT\r\n') command."}));
}

TEST(CSMTPConnectionSessionTest, ReadResponseChecksItsArgumentsAndTheSession) {
    EventLogCapture log;
    CSMTPConnection connection;
    tchar buffer[16] = {};
    const tchar* crlf = QT("\r\n");
    // The five calls with a bad argument come first, and each leaves the same entry although there
    // is no session either: the arguments are checked before the connection. Only the sixth call,
    // with good arguments, gets as far as the missing session.
    EXPECT_FALSE(connection.ReadResponse(nullptr, 16, crlf, 250));
    EXPECT_FALSE(connection.ReadResponse(buffer, 0, crlf, 250));
    EXPECT_FALSE(connection.ReadResponse(buffer, -1, crlf, 250));
    EXPECT_FALSE(connection.ReadResponse(buffer, 16, nullptr, 250));
    EXPECT_FALSE(connection.ReadResponse(buffer, 16, QT(""), 250));
    EXPECT_FALSE(connection.ReadResponse(buffer, 16, crlf, 250));
    const std::string bad =
        "CSMTPConnection::ReadResponse: Input buffer is empty or terminating string is empty.";
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{bad, bad, bad, bad, bad,
                                        "CSMTPConnection::ReadResponse: Cannot read socket "
                                        "response without first making a valid connection to "
                                        "SMTP server."}));
}

TEST(CSMTPConnectionSessionTest, AReceiveErrorEndsTheRead) {
    // The first receive gets "22"; the one after it fails.
    static std::atomic<int> receives{0};
    // The counter is static for the sake of the lambda and would keep its value if the test ran
    // again in the same process.
    receives = 0;
    test::ScopedSystemCall failSecond(&sys::SystemCallTable::recv,
                                      [](sys::Socket s, char* b, int n, int f) {
                                          if (receives++ == 0)
                                              return sys::DefaultSystemCalls().recv(s, b, n, f);
                                          return sys::kSocketError;
                                      });
    // The code of the failed receive only; the connect phase reads its own.
    test::ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] {
        // The count is 1 after the good receive and 2 after the failed one, so the made-up error
        // appears from the second receive on. Until then the real value must come through, or the
        // connect phase would act on a wrong code.
        return receives > 1 ? 10054 : sys::DefaultSystemCalls().WSAGetLastError();
    });
    // The pause makes "22" arrive alone. If the whole greeting came at once, the first receive
    // would complete it and the failing one would not be reached in that read.
    ScriptedSmtpServer server(SmtpScript().Send("22").Silence(100ms).Send("0 hi\r\n").Serve());
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    const auto texts = log.Texts();
    // More entries may follow from the end of the session, so only the first three, which belong
    // to the greeting, are compared.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "CSMTPSocket::Receive: Failed to receive data from socket.  recv returned "
              "(10054)");
    EXPECT_EQ(texts[1],
              "CSMTPConnection::ReadResponse: Socket error occurred while receiving.\r\nLast "
              "command response: '22'");
    EXPECT_EQ(texts[2], LoginFailed(server.Port()));
}

TEST(CSMTPConnectionSessionTest, AFailedReadinessTestEndsTheRead) {
    ScriptedSmtpServer server(SmtpScript().Silence(300ms));
    EventLogCapture log;
    // Readiness queries fail; the connect phase's wait (no read set) does not.
    static std::atomic<bool> failed{false};
    // Set back for the same reason as a static counter: a second run in one process would
    // otherwise start with the made-up error in force.
    failed = false;
    test::ScopedSystemCall failSelect(
        &sys::SystemCallTable::select, [](int n, sys::FdSet* read, sys::FdSet* write,
                                          sys::FdSet* except, const sys::TimeVal* wait) {
            // Connect waits for the socket without a read set, and that call goes to the real
            // function. Failing it as well would end the test before the first read.
            if (!read) return sys::DefaultSystemCalls().select(n, read, write, except, wait);
            // Set before returning, so that the error asked for right afterwards is already the
            // made-up 10022.
            failed = true;
            return -1;
        });
    test::ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] {
        return failed ? 10022 : sys::DefaultSystemCalls().WSAGetLastError();
    });
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    const auto texts = log.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "CSMTPSocket::IsReadable: Failed to query state of socket.  select "
              "returned (10022)");
    EXPECT_EQ(texts[1],
              "CSMTPConnection::ReadResponse: IsReadable failed.\r\nLast command "
              "response: ''");
    EXPECT_EQ(texts[2], LoginFailed(server.Port()));
}

// --- Reads that end without their reply --------------------------------------
// One waits for real and measures the CPU time it costs; the others end at
// once, which a fake tick count that only sleeps would show.

// Runs Connect against `server` and measures its wall time and the CPU
// time of this thread.
struct TimedConnect {
    // Wall and CPU time are kept apart because a read that polls and one that sleeps take equally
    // long; only the CPU time tells them apart.
    bool connected;
    std::chrono::milliseconds wall;
    std::chrono::microseconds cpu;
};
TimedConnect ConnectTimed(CSMTPConnection& connection, const ScriptedSmtpServer& server) {
    // The steady clock cannot jump when the system time is changed. The CPU time is that of the
    // calling thread, so the server's work is not counted.
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = test::ThreadCpuTime();
    const bool connected = test::ConnectTo(connection, server);
    return {connected,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  wallStart),
            test::ThreadCpuTime() - cpuStart};
}

// A connect's run, its entries, the time slept on a fake clock and the
// server's port.
struct SleptOut {
    // `slept` is the time on the fake clock. Tests that use this struct judge waiting by it and
    // not by run.wall, which stays short because nobody really waits.
    TimedConnect run;
    std::vector<std::string> texts;
    sys::Dword slept;
    uint16_t port;
};

// A read given 2 s of silence waits them out in real time, in select: its
// CPU time is next to nothing.
TEST(CSMTPConnectionSessionTest, ASilentServerIsWaitedForWithoutBurningTheCpu) {
    ScriptedSmtpServer server(Greeted());
    EventLogCapture log;
    CSMTPConnection connection;
    ASSERT_TRUE(test::ConnectTo(connection, server));
    // Nothing was asked: nothing comes.
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = test::ThreadCpuTime();
    EXPECT_FALSE(connection.CheckResponse(250, {2000, 2000}));
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    const auto cpu = test::ThreadCpuTime() - cpuStart;
    EXPECT_EQ(log.Texts().back(), kTimeoutEmpty);
    EXPECT_GE(wall, 1990ms);
    EXPECT_LT(wall, 3000ms);
    EXPECT_LT(cpu, 50ms) << "CPU time while waiting: " << cpu.count() << " us";
}

// The server's close ends the read at once, with an entry that says so and
// what had come; QUIT is not sent to a server that has gone.
TEST(CSMTPConnectionSessionTest, AServerThatClosesEndsTheReadAtOnce) {
    struct Case {
        const char* name;
        std::string sent;  // before the close
        std::string held;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"part of a line", "220", "220"},
        {"a continuation line", "220-wait\r\n", "220-wait\r\n"},
        {"a line longer than the buffer", std::string(1500, 'x'), std::string(1023, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(SmtpScript().Send(c.sent).Close());
        const SleptOut out = [&server] {
            EventLogCapture log;
            test::SleepClock clock;
            CSMTPConnection connection;
            const TimedConnect run = ConnectTimed(connection, server);
            return SleptOut{run, log.Texts(), clock.Slept(), server.Port()};
        }();
        EXPECT_FALSE(out.run.connected);
        EXPECT_EQ(out.texts, (std::vector<std::string>{Closed(c.held), LoginFailed(out.port)}));
        EXPECT_EQ(out.slept, 0u) << "nothing is waited out";
        EXPECT_LT(out.run.wall, 1000ms);
        const SmtpSession session = server.Session(0);
        EXPECT_TRUE(session.received.empty()) << "no QUIT: " << session.received;
    }
}

TEST(CSMTPConnectionSessionTest, DataTricklingInUnderTheLimitKeepsTheReadAlive) {
    // 2.1 s in all, never 2 s without data.
    ScriptedSmtpServer server(SmtpScript()
                                  .SendPieces({"2", "2", "0", " slow but fine\r\n"}, 700ms)
                                  .Answer("250 hi\r\n")
                                  .Serve());
    EventLogCapture log;
    CSMTPConnection connection;
    const TimedConnect run = ConnectTimed(connection, server);
    EXPECT_TRUE(run.connected);
    // The wait is longer than the limit of a single read, so the 2 seconds must start again with
    // each piece that arrives. A limit on the whole reply would have ended this connect early.
    EXPECT_GE(run.wall, 2000ms);
    EXPECT_TRUE(log.Texts().empty());
}

// A reply past 64 KiB fails at once at the cap, whether it comes as endless
// continuation lines or as one line that never ends (which once filled the
// reply buffer and then waited out the time limit); no QUIT follows, since
// the rest of it would be read as QUIT's reply.
TEST(CSMTPConnectionSessionTest, AReplyOverTheCapFailsAtOnce) {
    std::string endless;
    while (endless.size() < 80 * 1024)
        endless += "220-this line is one of very many lines of a very long greeting\r\n";
    struct Case {
        const char* name;
        std::string sent;
        std::string held;  // the beginning of what the entry quotes
    };
    const Case cases[] = {
        {"continuation lines", endless + "220 finally\r\n", "220-this line"},
        {"one line of 130 KB", "220 " + std::string(130 * 1024, 'x') + "\r\n",
         "220 " + std::string(1019, 'x') + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(SmtpScript().Send(c.sent).Serve());
        EventLogCapture log;
        test::SleepClock clock;
        CSMTPConnection connection;
        const TimedConnect run = ConnectTimed(connection, server);
        EXPECT_FALSE(run.connected);
        const auto texts = log.Texts();
        ASSERT_EQ(texts.size(), 2u);
        const std::string cap =
            "CSMTPConnection::ReadResponse: Reply is longer than the limit of 65536 bytes.\r\nLast "
            "command response: '" +
            c.held;
        EXPECT_EQ(texts[0].substr(0, cap.size()), cap) << texts[0].substr(0, 200);
        EXPECT_EQ(texts[1], LoginFailed(server.Port()));
        EXPECT_EQ(clock.Slept(), 0u);
        // Taking 64 KiB costs some real work (more under the sanitizers).
        EXPECT_LT(run.wall, 2000ms) << "the read does not wait after the cap";
        EXPECT_LT(run.cpu, 500ms);
    }
}

TEST(CSMTPConnectionSessionTest, ALongMultiLineReplyDropsItsEarlierLinesToFit) {
    std::string longGreeting;
    // Gives 1910 bytes: ten lines of 47 and thirty of 48, line ends included. That is more than
    // the 1023 characters the buffer can hold but far below the limit of 64 KiB, so earlier lines
    // have to go while the read continues.
    for (int i = 0; i < 40; ++i)
        longGreeting += "220-line " + std::to_string(i) + " of the greeting, padded to be long\r\n";
    ScriptedSmtpServer server(
        SmtpScript().Send(longGreeting + "554 but not today\r\n").Answer("221 bye\r\n"));
    EventLogCapture log;
    CSMTPConnection connection;
    EXPECT_FALSE(test::ConnectTo(connection, server));
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 2u);
    // The code is the last line's; the text ends with the last line.
    EXPECT_EQ(texts[0].rfind("CSMTPConnection::ReadResponse: Expected response (220) does not "
                             "match received response (554).",
                             0),
              0u);
    const std::string tail = "220-line 39 of the greeting, padded to be long\r\n554 but not today'";
    EXPECT_EQ(texts[0].substr(texts[0].size() - tail.size()), tail);
    // Stays under the buffer size although the reply was nearly twice as long, since only what
    // still fits is kept.
    EXPECT_LT(connection.LastCommandResponse().size(), 1024u);
}

}  // namespace
}  // namespace quor
