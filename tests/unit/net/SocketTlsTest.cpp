// The socket inside TLS, with a stand-in TLS engine: what is sent and
// received goes through the session and not the bare socket, plain text the
// session holds counts as readable, the engine's codes reach the entries, and
// closing ends the session before the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "net/CSMTPSocket.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::EventLogCapture;
using test::ScopedSystemCall;
using test::ScriptedSmtpServer;
using test::SmtpScript;

// A session that holds `s_held` as received plain text and keeps what is sent.
struct FakeTls {
    static inline int s_connects = 0;
    static inline int s_closes = 0;
    static inline std::string s_held;
    static inline std::string s_sent;
    static inline int s_sendError = 0;  // nonzero: TlsSend fails with it
    static inline int s_token = 0;

    FakeTls() {
        s_connects = s_closes = s_sendError = 0;
        s_held.clear();
        s_sent.clear();
    }

    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect, [](sys::Socket, const char*, int, sys::TlsError*) {
            ++s_connects;
            return reinterpret_cast<sys::TlsSession*>(&s_token);
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)>
        handshake_{&sys::SystemCallTable::TlsHandshake,
                   [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError*) {
                       return sys::TlsStep::Done;
                   }};
    ScopedSystemCall<int(sys::TlsSession*, const char*, int, int*)> send_{
        &sys::SystemCallTable::TlsSend,
        [](sys::TlsSession*, const char* bytes, int length, int* error) {
            if (s_sendError) {
                *error = s_sendError;
                return -1;
            }
            s_sent.append(bytes, static_cast<size_t>(length));
            return length;
        }};
    ScopedSystemCall<int(sys::TlsSession*, char*, int, bool*, int*)> receive_{
        &sys::SystemCallTable::TlsReceive,
        [](sys::TlsSession*, char* buffer, int size, bool*, int*) {
            if (s_held.empty()) return sys::kTlsNothingYet;
            const size_t n = std::min(s_held.size(), static_cast<size_t>(size));
            s_held.copy(buffer, n);
            s_held.erase(0, n);
            return static_cast<int>(n);
        }};
    ScopedSystemCall<int(sys::TlsSession*)> pending_{
        &sys::SystemCallTable::TlsPending,
        [](sys::TlsSession*) { return static_cast<int>(s_held.size()); }};
    ScopedSystemCall<void(sys::TlsSession*)> close_{&sys::SystemCallTable::TlsClose,
                                                    [](sys::TlsSession*) { ++s_closes; }};
};

TEST(SocketTlsTest, InsideTlsEveryByteGoesThroughTheSession) {
    ScriptedSmtpServer server(SmtpScript().Silence(2s));
    FakeTls tls;
    EventLogCapture log;
    {
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        ASSERT_TRUE(socket.Connect(QT("127.0.0.1"), server.Port()));
        ASSERT_TRUE(socket.StartTls(QT("127.0.0.1"), 465, 2000, 2000));
        EXPECT_TRUE(socket.IsSecure());

        // Nothing waits on the socket; what the session holds is readable.
        bool readable = true;
        ASSERT_TRUE(socket.IsReadable(readable, 0));
        EXPECT_FALSE(readable);
        FakeTls::s_held = "250 ok\r\n";
        ASSERT_TRUE(socket.IsReadable(readable, 0));
        EXPECT_TRUE(readable);
        char bytes[64] = {};
        EXPECT_EQ(socket.ReceiveBytes(bytes, sizeof bytes), 8);
        EXPECT_EQ(std::string(bytes), "250 ok\r\n");

        EXPECT_TRUE(socket.Send(QT("EHLO x\r\n"), 8));
        EXPECT_EQ(FakeTls::s_sent, "EHLO x\r\n");

        // The engine's own code stands in the entry.
        FakeTls::s_sendError = 77;
        EXPECT_FALSE(socket.SendA("x", 1));
        EXPECT_EQ(log.Texts(),
                  std::vector<std::string>{
                      "CSMTPSocket::SendA: Failed to send buffer. send returned (77)."});
        socket.Close();
        EXPECT_EQ(FakeTls::s_closes, 1);
        EXPECT_FALSE(socket.IsSecure());
        EXPECT_FALSE(socket.HoldsSocket());
    }
    EXPECT_EQ(FakeTls::s_closes, 1);
    // The bare socket carried none of it.
    EXPECT_EQ(server.Session(0).received, "");
}

}  // namespace
}  // namespace quor
