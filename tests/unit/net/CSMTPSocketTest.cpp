// The SMTP socket over real loopback connections: the handle and null
// checks, name resolution, refused connections, sends and receives in both
// text builds, readiness, and closing.
#include "net/CSMTPSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alloc/FailingAllocation.h"
#include "platform/TextConversion.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

#ifdef _WIN32
#include "platform/WindowsHeaders.h"
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::EventLogCapture;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::T;

#ifdef _WIN32
constexpr int kConnectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr int kConnectionRefused = ECONNREFUSED;
#endif

// Counts the calls of a few socket functions and passes them on.
struct CountedCalls {
    // Static because the lambdas below capture nothing, so only one CountedCalls can be counting
    // at a time. Tests that make it after connecting leave the connection's own calls out of the
    // numbers.
    static inline std::atomic<int> s_socket{0}, s_connect{0}, s_lookup{0}, s_send{0}, s_recv{0},
        s_close{0};
    // The lengths asked for, noted before the call, not the number of bytes the system took.
    static inline std::vector<int> s_sendLengths;

    CountedCalls() {
        s_socket = s_connect = s_lookup = s_send = s_recv = s_close = 0;
        s_sendLengths.clear();
    }

    // Passes on through DefaultSystemCalls and not through the table, which would lead back to
    // this replacement.
    ScopedSystemCall<sys::Socket(int, int, int)> socket{
        &sys::SystemCallTable::socket, [](int f, int t, int p) {
            ++s_socket;
            return sys::DefaultSystemCalls().socket(f, t, p);
        }};
    ScopedSystemCall<int(sys::Socket, const sys::SockAddr*, int)> connect{
        &sys::SystemCallTable::connect, [](sys::Socket s, const sys::SockAddr* a, int n) {
            ++s_connect;
            return sys::DefaultSystemCalls().connect(s, a, n);
        }};
    ScopedSystemCall<int(const char*, const char*, const sys::AddrInfo*, sys::AddrInfo**)> lookup{
        &sys::SystemCallTable::getaddrinfo, [](const char* name, const char* service,
                                               const sys::AddrInfo* hints, sys::AddrInfo** result) {
            ++s_lookup;
            return sys::DefaultSystemCalls().getaddrinfo(name, service, hints, result);
        }};
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* b, int n, int f) {
            ++s_send;
            s_sendLengths.push_back(n);
            return sys::DefaultSystemCalls().send(s, b, n, f);
        }};
    ScopedSystemCall<int(sys::Socket, char*, int, int)> recv{
        &sys::SystemCallTable::recv, [](sys::Socket s, char* b, int n, int f) {
            ++s_recv;
            return sys::DefaultSystemCalls().recv(s, b, n, f);
        }};
    ScopedSystemCall<int(sys::Socket)> close{&sys::SystemCallTable::closesocket, [](sys::Socket s) {
                                                 ++s_close;
                                                 return sys::DefaultSystemCalls().closesocket(s);
                                             }};
};

// Stops at a failed Create. The dotted address needs no name lookup.
bool ConnectToLoopback(CSMTPSocket& socket, int port) {
    return socket.Create() && socket.Connect(T("127.0.0.1").c_str(), port);
}

TEST(CSMTPSocketTest, EveryOperationBeforeCreateIsRefusedWithoutASocketCall) {
    EventLogCapture log;
    CSMTPSocket socket;
    CountedCalls calls;
    tchar buffer[16] = {};
    sys::SockAddrIn address{};

    EXPECT_FALSE(socket.Connect(T("127.0.0.1").c_str(), 25));
    EXPECT_FALSE(socket.Connect(reinterpret_cast<const sys::SockAddr*>(&address),
                                static_cast<int>(sizeof address)));
    EXPECT_FALSE(socket.Send(T("x").c_str(), 1));
    EXPECT_FALSE(socket.SendA("x", 1));
    EXPECT_EQ(socket.Receive(buffer, 16), -1);
    EXPECT_FALSE(socket.StartTls(T("mail.example").c_str(), 465));
    socket.Close();

    // Seven operations give six entries: Close without a socket returns silently. Both forms of
    // Connect write the same text, and Send checks for itself, since otherwise its line would
    // carry the name of SendA.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPSocket::Connect: Socket is invalid.  Must call Create method first.",
                  "CSMTPSocket::Connect: Socket is invalid.  Must call Create method first.",
                  "CSMTPSocket::Send: Socket is invalid.  Must call Create method first.",
                  "CSMTPSocket::SendA: Socket is invalid.  Must call Create method first.",
                  "CSMTPSocket::Receive: Socket is invalid.  Must call Create method first.",
                  "CSMTPSocket::StartTls: Socket is invalid.  Must call Create method first."}));
    for (const auto& e : log.Events()) {
        EXPECT_EQ(e.type, sys::kEventError);
        EXPECT_EQ(e.eventId, 0);
    }
    EXPECT_EQ(calls.s_connect + calls.s_send + calls.s_recv + calls.s_close + calls.s_lookup, 0);
}

TEST(CSMTPSocketTest, IsReadableWithoutASocketReportsTheSelectFailure) {
    EventLogCapture log;
    CSMTPSocket socket;
    // Starts as true so that a false written on failure would show.
    bool readable = true;
    // There is no check for Create here, unlike in the other operations: the call goes on to
    // select, and its failure is what gets reported.
    EXPECT_FALSE(socket.IsReadable(readable));
    EXPECT_TRUE(readable) << "left unchanged";
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // A search from position 0 that must match at 0 is a test for the beginning of the text. The
    // number that follows differs between platforms and is not compared.
    EXPECT_EQ(texts[0].rfind("CSMTPSocket::IsReadable: Failed to query state of socket.  select "
                             "returned (",
                             0),
              0u)
        << texts[0];
}

TEST(CSMTPSocketTest, NullBuffersAreRefused) {
    ScriptedSmtpServer server(SmtpScript().Silence(200ms));
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    CountedCalls calls;
    EXPECT_FALSE(socket.Send(nullptr, 1));
    EXPECT_FALSE(socket.SendA(nullptr, 1));
    EXPECT_EQ(socket.Receive(nullptr, 16), -1);
    // Send refuses the null itself, so SendA adds no second entry to the first call.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"CSMTPSocket::Send: Buffer to send is NULL.",
                                        "CSMTPSocket::SendA: Buffer to send is NULL.",
                                        "CSMTPSocket::Receive: Buffer to receive data is NULL."}));
    EXPECT_EQ(calls.s_send + calls.s_recv, 0);
}

// The library's environment can be seen unstarted only in a process whose
// earlier tests made no socket (as when each test runs on its own).
TEST(CSMTPSocketTest, CreateFailsWhileTheEnvironmentCannotStartAndRetriesLater) {
    static std::atomic<int> startups{0};
    EventLogCapture log;
    {
        ScopedSystemCall failStartup(&sys::SystemCallTable::WSAStartup,
                                     [](sys::Word, sys::WsaData*) {
                                         ++startups;
                                         return 10091;  // WSASYSNOTREADY
                                     });
        CSMTPSocket socket;
        // The constructor just above already tries to start the library. If the count is still 0,
        // the library was running before, and a failed start cannot be staged any more.
        if (startups == 0) GTEST_SKIP() << "the socket library was started by an earlier test";
        EXPECT_FALSE(socket.Create());
        EXPECT_FALSE(socket.HoldsSocket());
        const std::string startupFailed =
            "CSocketEnv::GetInstance: Failed to initialize WinSock (version = 257).  WSAStartup "
            "return (10091).";
        // The first entry comes from the constructor's try, the second from the one in Create, the
        // third is Create's own report.
        EXPECT_EQ(log.Texts(),
                  (std::vector<std::string>{startupFailed, startupFailed,
                                            "CSMTPSocket::Create: WinSock environment failed to "
                                            "initialize."}));
        EXPECT_EQ(startups, 2) << "the constructor and Create each try";
    }
    log.Clear();
    // The real WSAStartup is back after the block. Success here shows that an earlier failed start
    // is not remembered.
    CSMTPSocket later;
    EXPECT_TRUE(later.Create()) << "a later socket starts the library";
    EXPECT_TRUE(log.Texts().empty());
}

// Create makes no system socket: the connect attempt makes the one socket
// of the connection, of its address's family, and a failure to make it
// fails that attempt.
TEST(CSMTPSocketTest, TheConnectAttemptMakesTheOnlySocketAndReportsAFailedSocketCall) {
    {
        ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
        CountedCalls calls;
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        EXPECT_EQ(calls.s_socket, 0) << "Create";
        ASSERT_TRUE(socket.Connect(T("127.0.0.1").c_str(), server.Port()));
        EXPECT_EQ(calls.s_socket, 1);
        socket.Close();
        EXPECT_EQ(calls.s_close, 1);
    }
    EventLogCapture log;
    ScopedSystemCall failSocket(&sys::SystemCallTable::socket,
                                [](int, int, int) { return sys::kInvalidSocket; });
    // A constant error will do here, because no connect gets far enough to need the code for an
    // attempt in progress.
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10024; });
    ScopedSystemCall noConnect(&sys::SystemCallTable::connect,
                               [](sys::Socket, const sys::SockAddr*, int) -> int {
                                   ADD_FAILURE() << "connect without a socket";
                                   return sys::kSocketError;
                               });
    CSMTPSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect(T("127.0.0.1").c_str(), 25));
    EXPECT_TRUE(socket.HoldsSocket());
    // The first entry is worded as Create's although the system socket is made during Connect;
    // both entries stem from the one Connect above. Whoever looks for the cause in a log has to
    // know this.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPSocket::Create: Failed to create socket.  socket returned "
                               "(10024).",
                               "CSMTPSocket::Connect: Failed to connect socket to host "
                               "('127.0.0.1') on port (25)."}));
}

// Nagle's algorithm is off, so the last small piece of a send never waits
// for the acknowledgement of the one before.
TEST(CSMTPSocketTest, AConnectedSocketSendsWithoutDelay) {
    // Keeps the handle the connect attempt got, so that the system can be asked about it directly
    // below. If several sockets are made, the last one counts.
    static std::atomic<sys::Socket> created{sys::kInvalidSocket};
    ScopedSystemCall spy(&sys::SystemCallTable::socket, [](int f, int t, int p) {
        return created = sys::DefaultSystemCalls().socket(f, t, p);
    });
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    // Starts at 0, so the check at the end passes only if the system itself reports the option as
    // set.
    int noDelay = 0;
#ifdef _WIN32
    int length = sizeof noDelay;
    ASSERT_EQ(
        ::getsockopt(created, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length),
        0);
#else
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(
        ::getsockopt(static_cast<int>(created.load()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length),
        0);
#endif
    // Compared with 0 and not with 1, since a system may report a set option by another nonzero
    // value.
    EXPECT_NE(noDelay, 0);
}

TEST(CSMTPSocketTest, ASocketThatKeepsDelayingIsAWarningOnly) {
    EventLogCapture log;
    // The refusal's code is the last error until the next socket call.
    static bool s_refused = false;
    s_refused = false;
    ScopedSystemCall refuse(&sys::SystemCallTable::setsockopt,
                            [](sys::Socket, int, int, const char*, int) {
                                s_refused = true;
                                return sys::kSocketError;
                            });
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] {
        // Gives 10042 once, for the refused option, and then the real errors. A constant 10042
        // would also be read after the connect, where the code for an attempt in progress is
        // needed to go on waiting.
        return std::exchange(s_refused, false) ? 10042 : sys::DefaultSystemCalls().WSAGetLastError();
    });
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    CSMTPSocket socket;
    EXPECT_TRUE(ConnectToLoopback(socket, server.Port()));
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, sys::kEventWarning);
    // The text names Create, although the option is set on the socket made while connecting.
    EXPECT_EQ(events[0].Utf8Text(),
              "CSMTPSocket::Create: Failed to turn off send coalescing.  setsockopt returned "
              "(10042).");
}

// A second Create, or a second connect, closes the connection held.
TEST(CSMTPSocketTest, CreateOrConnectAgainClosesTheFirstConnection) {
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    CSMTPSocket socket;
    CountedCalls calls;
    // The counts step by step: this Connect makes socket 1; Create closes it and makes none; the
    // next Connect makes socket 2; the one after closes that and makes socket 3; Close ends it. So
    // three are made, and the closes read 1, 2 and 3 at the checks.
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    ASSERT_TRUE(socket.Create());
    EXPECT_EQ(calls.s_close, 1);
    ASSERT_TRUE(socket.Connect(T("127.0.0.1").c_str(), server.Port()));
    ASSERT_TRUE(socket.Connect(T("127.0.0.1").c_str(), server.Port()));
    EXPECT_EQ(calls.s_socket, 3);
    EXPECT_EQ(calls.s_close, 2);
    socket.Close();
    EXPECT_EQ(calls.s_close, 3);
}

TEST(CSMTPSocketTest, ADottedAddressConnectsWithoutALookupAndANameIsResolved) {
    ScriptedSmtpServer server(SmtpScript().Send("hi\r\n"));
    CountedCalls calls;
    {
        CSMTPSocket socket;
        EXPECT_TRUE(ConnectToLoopback(socket, server.Port()));
        EXPECT_EQ(calls.s_lookup, 0);
    }
    {
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        EXPECT_TRUE(socket.Connect(T("localhost").c_str(), server.Port()));
        EXPECT_EQ(calls.s_lookup, 1);
    }
    // Both connections must have reached the server, so the dotted address was not just accepted
    // but used correctly.
    EXPECT_TRUE(server.WaitForSessions(2));
}

TEST(CSMTPSocketTest, AnUnresolvableNameIsReportedAndNothingIsConnected) {
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(socket.Create());
    CountedCalls calls;
    // Made after CountedCalls, so it takes over that entry from it; this is why the lookup count
    // is not checked here.
    ScopedSystemCall noSuchHost(
        &sys::SystemCallTable::getaddrinfo,
        [](const char*, const char*, const sys::AddrInfo*, sys::AddrInfo** result) {
            *result = nullptr;
            // The number in the entry comes from this return value, as no last error is set.
            return 11001;
        });

    EXPECT_FALSE(socket.Connect(T("mail.example.invalid").c_str(), 25));
    EXPECT_EQ(calls.s_connect, 0);
    EXPECT_TRUE(socket.HoldsSocket()) << "the socket stays created";
    // The entry says gethostbyname although the lookup goes through getaddrinfo; a search of the
    // log has to use the old name.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPSocket::Connect: Failed to get host ('mail.example.invalid'). "
                               "gethostbyname returned (11001)."}));
}

// A name beyond ASCII is looked up by its A-labels; the entries quote it as
// given. A name that has no ASCII form is not looked up at all.
TEST(CSMTPSocketTest, AnInternationalNameIsLookedUpByItsALabels) {
    static std::vector<std::string> s_asked;
    s_asked.clear();
    ScopedSystemCall lookup(
        &sys::SystemCallTable::getaddrinfo,
        [](const char* name, const char*, const sys::AddrInfo* hints, sys::AddrInfo** result) {
            s_asked.emplace_back(name);
            *result = nullptr;
            if (std::string(name) != "xn--bcher-kva.example") return 11001;
            return sys::DefaultSystemCalls().getaddrinfo("127.0.0.1", nullptr, hints, result);
        });
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    // The literal is split because a hex escape takes in all the hex digits that follow it, and
    // the c of cher is one. The same goes for \x9C before CHER below.
    const tstring host = *test::HostText("b\xC3\xBC" "cher.example");
    {
        EventLogCapture log;
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        EXPECT_TRUE(socket.Connect(host.c_str(), server.Port()));
        EXPECT_EQ(s_asked, std::vector<std::string>{"xn--bcher-kva.example"});
        EXPECT_TRUE(log.Texts().empty());
        // Upper case maps to the same A-label; ASCII goes as it stands.
        s_asked.clear();
        ASSERT_TRUE(socket.Connect(test::HostText("B\xC3\x9C" "CHER.example")->c_str(),
                                   server.Port()));
        EXPECT_TRUE(socket.Connect(T("xn--bcher-kva.example").c_str(), server.Port()));
        EXPECT_EQ(s_asked,
                  (std::vector<std::string>{"xn--bcher-kva.example", "xn--bcher-kva.example"}));
    }
    EventLogCapture log;
    // IdnToAscii signals failure by 0, and the reason is then read from GetLastError.
    ScopedSystemCall noIdna(&sys::SystemCallTable::IdnToAscii,
                            [](sys::Dword, const wchar16*, int, wchar16*, int) { return 0; });
    // As an unsigned 32-bit value this is 4294966992; the entry must show it with its sign, as
    // -304.
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError,
                               [] { return static_cast<sys::Dword>(-304); });
    s_asked.clear();
    CSMTPSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect(host.c_str(), 25));
    EXPECT_TRUE(s_asked.empty());
    // The host as the host passed it (the ANSI code page in the 8-bit build).
    const auto events = log.Events();
    // The failed conversion is the only entry: none about the lookup or about host and port
    // follows.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, QT("CSMTPSocket::Connect: Failed to convert host ('") + host +
                                  QT("') to its ASCII form.  IdnToAscii returned (-304)."));
}

TEST(CSMTPSocketTest, ARefusedConnectionGivesTheConnectEntryThenHostAndPort) {
    const int port = ScriptedSmtpServer::RefusingPort();
    struct Case {
        int portPassed;
    };
    // A port above 65535 is used modulo 65536; the report shows what was passed.
    for (const Case c : {Case{port}, Case{port + 65536}}) {
        SCOPED_TRACE(c.portPassed);
        EventLogCapture log;
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        // For example, 25 + 65536 = 65561 has 25 in its low 16 bits. Both rows thus try the same
        // refusing port, and only the number in the second entry differs.
        EXPECT_FALSE(socket.Connect(T("127.0.0.1").c_str(), c.portPassed));
        EXPECT_TRUE(socket.HoldsSocket());
        EXPECT_EQ(
            log.Texts(),
            (std::vector<std::string>{
                "CSMTPSocket::Connect: Socket failed to connect. connect returned (" +
                    std::to_string(kConnectionRefused) + ").",
                "CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1') on port "
                "(" +
                    std::to_string(c.portPassed) + ")."}));
    }
}

TEST(CSMTPSocketTest, APortAboveTheRangeConnectsToItsLow16Bits) {
    ScriptedSmtpServer server(SmtpScript().Send("hi\r\n"));
    CSMTPSocket socket;
    EXPECT_TRUE(ConnectToLoopback(socket, server.Port() + 65536));
    socket.Close();
    // The session shows that the low 16 bits led to this server and not to some other port.
    EXPECT_TRUE(server.WaitForSessions(1));
}

TEST(CSMTPSocketTest, SendsOfZeroBytesMakeOneSendCallAndSucceed) {
    ScriptedSmtpServer server(SmtpScript().ReadLine());
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    CountedCalls calls;
    EXPECT_TRUE(socket.Send(T("").c_str(), 0));
    EXPECT_TRUE(socket.SendA("", 0));
    // One system call for each request, whether made through Send or SendA. A loop that runs only
    // while bytes are left would make none.
    EXPECT_EQ(calls.s_sendLengths, (std::vector<int>{0, 0}));
    EXPECT_TRUE(socket.SendA("end\r\n", 5));
    socket.Close();
    // The empty sends put nothing on the wire, so the line is all the server got.
    EXPECT_EQ(server.Session(0).received, "end\r\n");
    EXPECT_TRUE(log.Texts().empty());
}

// A send that takes only part of the buffer is followed by further sends
// until every byte is out: an attachment is never cut short.
TEST(CSMTPSocketTest, APartialSendIsFollowedByTheRest) {
    ScriptedSmtpServer server(SmtpScript().Silence(300ms));
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    std::string data(10000, '\0');
    // The letters repeat every 26 bytes and 777 = 29 * 26 + 23, so a piece sent from a wrong
    // offset shows up as a break in the alphabet.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    {
        ScopedSystemCall partial(
            &sys::SystemCallTable::send, [](sys::Socket s, const char* b, int n, int f) {
                // Takes at most 777 bytes a call. As 10000 = 12 * 777 + 676, at least 13 calls are
                // needed, and the rest of 676 goes through uncapped.
                return sys::DefaultSystemCalls().send(s, b, n < 777 ? n : 777, f);
            });
        EXPECT_TRUE(socket.SendA(data.data(), static_cast<int>(data.size())));
    }
    socket.Close();
    EXPECT_EQ(server.Session(0).received, data);
    EXPECT_TRUE(log.Texts().empty());
}

// The 16-bit build sends what the characters convert to: in a code page with
// multi-byte characters (UTF-8 on Linux) more bytes than characters.
TEST(CSMTPSocketTest, SendPutsEveryConvertedByteOnTheWire) {
    ScriptedSmtpServer server(SmtpScript().Silence(300ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    // 16 characters, three of them beyond ASCII. Each of those takes two bytes in UTF-8, so the
    // 16-bit build puts 19 bytes on the wire.
    const tstring text = T("Gr\u00FC\u00DFe aus K\u00F6ln\r\n");
    // Its length is the count for the second send: in the 16-bit build 3 units, which make 4
    // bytes. Taking the count for bytes would cut the last letter in half.
    const tstring first = T("Gr\u00FC");
    ASSERT_TRUE(socket.Send(text.c_str(), static_cast<int>(text.size())));
    // Only the characters counted go out.
    ASSERT_TRUE(socket.Send(text.c_str(), static_cast<int>(first.size())));
    socket.Close();
#if QUOR_WIDE
    // The 16-bit build's wire text is UTF-8.
    const std::string expected = test::Utf8(text) + test::Utf8(first);
#else
    // The 8-bit build sends its bytes as they are.
    const std::string expected = text + first;
#endif
    EXPECT_EQ(server.Session(0).received, expected);
}

TEST(CSMTPSocketTest, ASendFailureIsReportedBySendAAndBySend) {
    ScriptedSmtpServer server(SmtpScript().Silence(200ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    EventLogCapture log;
    ScopedSystemCall failSend(&sys::SystemCallTable::send,
                              [](sys::Socket, const char*, int, int) { return sys::kSocketError; });
    // Set only after the connect, which needs the real last error to see that its attempt is in
    // progress.
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10054; });
    EXPECT_FALSE(socket.Send(T("QUIT\r\n").c_str(), 6));
    EXPECT_FALSE(socket.SendA("QUIT\r\n", 6));
    // Send hands over to SendA, so its one failure gives two entries, the inner one first. The
    // direct SendA gives one.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPSocket::SendA: Failed to send buffer. send returned (10054).",
                  "CSMTPSocket::Send: SendA failed.",
                  "CSMTPSocket::SendA: Failed to send buffer. send returned (10054)."}));
}

TEST(CSMTPSocketTest, ReceiveStoresEveryReceivedCharacter) {
    // Eight bytes are waiting; the caller offers room for eight units.
    ScriptedSmtpServer server(SmtpScript().Send("12345678").Silence(300ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    bool readable = false;  // the eight bytes come in one piece
    // The wait is needed because Receive does not wait: called too early it would give
    // kNothingYet.
    ASSERT_TRUE(socket.IsReadable(readable, 10000) && readable);

    // One unit more than the call is offered, filled with a mark, to see whether anything is
    // written past the eighth.
    tchar buffer[9];
    std::fill(std::begin(buffer), std::end(buffer), QT('#'));
    const int n = socket.Receive(buffer, 8);
    if constexpr (kWideBuild) {
        // Seven bytes are taken, so that the NUL fits after them; the eighth
        // stays for the next receive.
        ASSERT_EQ(n, 7);
        // Read up to the NUL, so this also checks that Receive put one after the seventh
        // character.
        EXPECT_EQ(tstring(buffer), T("1234567"));
        ASSERT_EQ(socket.Receive(buffer, 8), 1);
        EXPECT_EQ(tstring(buffer), T("8"));
    } else {
        ASSERT_EQ(n, 8);
        // The 8-bit build adds no NUL, so the length has to be given.
        EXPECT_EQ(tstring(buffer, 8), T("12345678"));
        EXPECT_EQ(buffer[8], QT('#')) << "the 8-bit receive writes nothing past what it got";
    }
}

TEST(CSMTPSocketTest, ReceiveConvertsBytesAndKeepsNulBytes) {
    // The NUL is appended as a character, because inside the literal it would end the string
    // early. 5 + 1 + 2 makes 8 bytes.
    const std::string bytes = std::string("K\xC3\xB6ln") + '\0' + "ok";
    ScriptedSmtpServer server(SmtpScript().Send(bytes).Silence(300ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    bool readable = false;
    ASSERT_TRUE(socket.IsReadable(readable, 10000) && readable);

    tchar buffer[64] = {};
    const int n = socket.Receive(buffer, 64);
    // The 16-bit build reads the wire as UTF-8.
    const tstring expected = T("K\xC3\xB6ln") + tstring(1, QT('\0')) + T("ok");
    // In the 16-bit build the two bytes C3 B6 become one unit, so 8 bytes give n = 7.
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    // The length comes from n; reading up to a NUL would stop at the one in the middle and miss
    // the rest.
    EXPECT_EQ(tstring(buffer, static_cast<size_t>(n)), expected);
}

TEST(CSMTPSocketTest, ReceiveGivesZeroWithoutAnEntryWhenThePeerHasClosed) {
    ScriptedSmtpServer server(SmtpScript().Close());
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    bool readable = false;  // Receive does not wait
    // A close by the peer also makes the socket readable, so this wait ends when the close
    // arrives.
    ASSERT_TRUE(socket.IsReadable(readable, 10000) && readable);
    tchar buffer[16] = {};
    // 0 stands for a closed connection, apart from kNothingYet for nothing waiting and -1 for a
    // failure.
    EXPECT_EQ(socket.Receive(buffer, 16), 0);
    EXPECT_TRUE(log.Texts().empty());
}

// Connected, the socket never blocks: a receive with nothing waiting gives
// kNothingYet at once, without an entry.
TEST(CSMTPSocketTest, AConnectedSocketReceivesWithoutWaiting) {
    // Longer than the 1000 ms allowed below: a receive that blocked would sit out this silence and
    // fail the time check.
    ScriptedSmtpServer server(SmtpScript().Silence(2000ms));
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    tchar buffer[16] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.Receive(buffer, 16), CSMTPSocket::kNothingYet);
    char bytes[16];
    EXPECT_EQ(socket.ReceiveBytes(bytes, 16), CSMTPSocket::kNothingYet);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(log.Texts().empty());
}

TEST(CSMTPSocketTest, ASocketThatCannotBeMadeNonBlockingFailsTheConnect) {
    ScriptedSmtpServer server(SmtpScript().Silence(200ms));
    EventLogCapture log;
    ScopedSystemCall refuse(&sys::SystemCallTable::ioctlsocket,
                            [](sys::Socket, long, unsigned long*) { return sys::kSocketError; });
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10045; });
    CSMTPSocket socket;
    EXPECT_FALSE(ConnectToLoopback(socket, server.Port()));
    // The switch comes before the connect, so there is no entry about a failed connect call, only
    // the switch's and the one with host and port.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CSMTPSocket::Connect: Failed to make the socket non-blocking.  ioctlsocket "
                  "returned (10045).",
                  "CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1') on port "
                  "(" +
                      std::to_string(server.Port()) + ")."}));
}

// The receive's own buffer: room for the bytes (the 16-bit build keeps one
// unit of the caller's for the NUL) and one more.
TEST(CSMTPSocketTest, NoMemoryForTheAnsiBufferFailsTheReceiveAndTakesNothing) {
    // For the caller's 16 units the 16-bit build takes up to 15 bytes and adds one, 16 in all; the
    // 8-bit build takes 16 and adds one, 17.
    const int allocated = kWideBuild ? 16 : 17;
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n").Silence(300ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    // Gives the greeting time to arrive, so that the failed receive had something it could have
    // taken and the second one finds it.
    std::this_thread::sleep_for(100ms);
    EventLogCapture log;
    // Zeroed so that the text compared at the end is terminated in the 8-bit build too, where
    // Receive adds no NUL.
    tchar buffer[16] = {};
    {
        // The refusal goes by size, so this must be exactly the size Receive asks for; the count
        // of 1 below confirms that it was met.
        test::FailingArrayAllocation noMemory(static_cast<size_t>(allocated));
        EXPECT_EQ(socket.Receive(buffer, 16), -1);
        EXPECT_EQ(noMemory.Refused(), 1);
    }
    EXPECT_EQ(
        log.Texts(),
        (std::vector<std::string>{"CSMTPSocket::Receive: Failed to allocate ANSI buffer of size (" +
                                  std::to_string(allocated) + " bytes) to receive data."}));
    // Nothing was taken from the socket.
    EXPECT_EQ(socket.Receive(buffer, 16), 8);
    EXPECT_EQ(tstring(buffer), T("220 hi\r\n"));
}

TEST(CSMTPSocketTest, AReceiveFailureIsReported) {
    ScriptedSmtpServer server(SmtpScript().Silence(200ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    EventLogCapture log;
    ScopedSystemCall failRecv(&sys::SystemCallTable::recv,
                              [](sys::Socket, char*, int, int) { return sys::kSocketError; });
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10054; });
    tchar buffer[16] = {};
    EXPECT_EQ(socket.Receive(buffer, 16), -1);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CSMTPSocket::Receive: Failed to receive data from socket.  recv "
                               "returned (10054)"}));
}

TEST(CSMTPSocketTest, IsReadableLooksOrWaitsForData) {
    // The 300 ms of silence outlast the look and the 100 ms wait, the greeting then comes during
    // the third call, and the final 500 ms keep the connection open meanwhile.
    ScriptedSmtpServer server(SmtpScript().Silence(300ms).Send("220 hi\r\n").Silence(500ms));
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));

    // Starts as true, so the false below must have been written by the call.
    bool readable = true;
    ASSERT_TRUE(socket.IsReadable(readable));
    EXPECT_FALSE(readable) << "nothing sent yet";

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket.IsReadable(readable, 100));
    EXPECT_FALSE(readable);
    // 90 and not 100, to allow for a timer that ends the wait slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);

    ASSERT_TRUE(socket.IsReadable(readable, 5000));
    EXPECT_TRUE(readable) << "the wait ends when the data comes";
    // The start time was taken ahead of the 100 ms wait, so both waits together must stay under 3
    // s. Sitting out the full 5000 ms would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3000ms);
}

TEST(CSMTPSocketTest, CloseTwiceClosesOnce) {
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    CountedCalls calls;
    socket.Close();
    EXPECT_FALSE(socket.HoldsSocket());
    // No handle is held any more, so this makes no system call and writes no entry.
    socket.Close();
    EXPECT_EQ(calls.s_close, 1);
    EXPECT_TRUE(log.Texts().empty());
}

TEST(CSMTPSocketTest, AFailedCloseIsAWarningAndTheHandleIsClearedAnyway) {
    ScriptedSmtpServer server(SmtpScript().Send("220 hi\r\n"));
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(ConnectToLoopback(socket, server.Port()));
    // The socket is closed for real, but the call reports a failure.
    ScopedSystemCall failClose(&sys::SystemCallTable::closesocket, [](sys::Socket s) {
        // Closing for real keeps the handle from leaking, whatever the test then reports to the
        // caller.
        sys::DefaultSystemCalls().closesocket(s);
        return sys::kSocketError;
    });
    ScopedSystemCall lastError(&sys::SystemCallTable::WSAGetLastError, [] { return 10038; });
    socket.Close();
    // The handle is given up even when the close fails. Kept for another try, it might by then
    // belong to a different socket of the process.
    EXPECT_FALSE(socket.HoldsSocket());
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, sys::kEventWarning);
    EXPECT_EQ(events[0].Utf8Text(),
              "CSMTPSocket::Close: Failed to close socket.  closesocket returned (10038)");
    socket.Close();
    // Still the one event: the second Close had no handle to fail on.
    EXPECT_EQ(log.Events().size(), 1u);
}

}  // namespace
}  // namespace quor
