// The socket inside TLS, with a stand-in TLS engine: what is sent and
// received goes through the session and not the bare socket, plain text the
// session holds counts as readable, the engine's codes reach the entries, and
// closing ends the session before the socket. The handshake's time limits on
// a fake tick count.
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
    static inline std::string s_host;  // as TlsConnect was given it

    FakeTls() {
        s_connects = s_closes = s_sendError = 0;
        s_held.clear();
        s_sent.clear();
        s_host.clear();
    }

    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect, [](sys::Socket, const char* host, int, sys::TlsError*) {
            ++s_connects;
            s_host = host;
            return reinterpret_cast<sys::TlsSession*>(&s_token);
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake_{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError*) { return sys::TlsStep::Done; }};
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

TEST(CSMTPSocketTlsTest, InsideTlsEveryByteGoesThroughTheSession) {
    ScriptedSmtpServer server(SmtpScript().Silence(2s));
    FakeTls tls;
    EventLogCapture log;
    {
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        ASSERT_TRUE(socket.Connect(QT("127.0.0.1"), server.Port()));
        ASSERT_TRUE(socket.StartTls(QT("127.0.0.1"), 465, {2000, 2000}));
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

// The certificate is checked for, and SNI names, the host's A-labels; the
// entries quote the host as given.
TEST(CSMTPSocketTlsTest, TheSessionIsForTheHostsALabels) {
    ScriptedSmtpServer server(SmtpScript().Silence(2s));
    FakeTls tls;
    CSMTPSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(QT("127.0.0.1"), server.Port()));
    const tstring host = *test::HostText("b\xC3\xBC" "cher.example");
    ASSERT_TRUE(socket.StartTls(host.c_str(), 465, {2000, 2000}));
    EXPECT_EQ(FakeTls::s_host, "xn--bcher-kva.example");
    socket.Close();
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(QT("127.0.0.1"), server.Port()));
    ASSERT_TRUE(socket.StartTls(QT("mail.example"), 465, {2000, 2000}));
    EXPECT_EQ(FakeTls::s_host, "mail.example");
}

// The server's handshake bytes at fake moments: select finds them when they
// are due (the tick count moves only by the waits), and the stand-in
// handshake takes every byte due, and is done once it has `needed` of them.
struct DrippedHandshake {
    static inline sys::Dword s_now = 0;
    static inline std::vector<sys::Dword> s_at;  // when each byte arrives
    static inline size_t s_taken = 0;
    static inline size_t s_needed = 0;
    static inline sys::Dword s_start = 0;
    // Each step's send wait plus the time taken before it, or 0 past the limit.
    static inline std::vector<sys::Dword> s_sendWaits;
    static inline int s_closes = 0;
    static inline sys::TlsError s_failure{};

    DrippedHandshake(std::vector<sys::Dword> at, size_t needed) {
        s_now = s_start = 7000;
        s_at = std::move(at);
        for (sys::Dword& when : s_at) when += s_now;
        s_taken = 0;
        s_needed = needed;
        s_sendWaits.clear();
        s_closes = 0;
        s_failure = {};
    }

    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] { return s_now; }};
    ScopedSystemCall<int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*)> select{
        &sys::SystemCallTable::select,
        [](int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal* wait) {
            const sys::Dword until =
                s_now + static_cast<sys::Dword>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
            if (s_taken < s_at.size() && s_at[s_taken] <= until) {
                s_now = std::max(s_now, s_at[s_taken]);
                return 1;
            }
            s_now = until;
            return 0;
        }};
    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect, [](sys::Socket, const char*, int, sys::TlsError*) {
            return reinterpret_cast<sys::TlsSession*>(&s_taken);
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake_{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword sendWait, bool* arrived, sys::TlsError* error) {
            s_sendWaits.push_back(sendWait == 0 ? 0 : sendWait + (s_now - s_start));
            while (s_taken < s_at.size() && s_at[s_taken] <= s_now) {
                ++s_taken;
                *arrived = true;
            }
            if (s_failure.reason != sys::TlsFailure::None && s_taken > 0) {
                *error = s_failure;
                return sys::TlsStep::Failed;
            }
            return s_taken >= s_needed ? sys::TlsStep::Done : sys::TlsStep::Waiting;
        }};
    ScopedSystemCall<void(sys::TlsSession*)> close_{&sys::SystemCallTable::TlsClose,
                                                    [](sys::TlsSession*) { ++s_closes; }};
};

// Every `every` ms from `every` on, `count` times.
std::vector<sys::Dword> Every(sys::Dword every, size_t count) {
    std::vector<sys::Dword> at;
    for (size_t k = 1; k <= count; ++k) at.push_back(static_cast<sys::Dword>(k) * every);
    return at;
}

// The handshake keeps the limits of a reply read: 2 s of silence from the
// last byte that arrived, and 5 minutes in all however the bytes come.
TEST(CSMTPSocketTlsTest, TheHandshakeEndsAtTwoSecondsOfSilenceOrFiveMinutesInAll) {
    const std::string silence =
        "CSMTPSocket::StartTls: Timeout error (current timeout = 2 seconds) in the TLS "
        "handshake with host ('mail.example').";
    const std::string total =
        "CSMTPSocket::StartTls: Timeout error (TLS handshake not complete after 300 seconds) "
        "with host ('mail.example').";
    struct Case {
        const char* name;
        std::vector<sys::Dword> at;
        size_t needed;
        bool done;
        std::string entry;  // empty when none
        sys::Dword endsAt;  // fake ms after the start
    };
    const Case cases[] = {
        {"all at once", {0, 0, 0}, 3, true, "", 0},
        {"a byte every 1.9 s, done after 100", Every(1900, 100), 100, true, "", 190000},
        {"a byte, then 2 s of silence", {500}, 2, false, silence, 2501},
        {"nothing at all", {}, 1, false, silence, 2001},
        {"a byte every 1.9 s for ever", Every(1900, 1000), 1000, false, total, 300001},
        {"a byte every 2.1 s", Every(2100, 10), 10, false, silence, 2001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLogCapture log;
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        DrippedHandshake drip(c.at, c.needed);
        const sys::Dword start = DrippedHandshake::s_now;
        EXPECT_EQ(socket.StartTls(QT("mail.example"), 465, {2000, 300000}), c.done);
        EXPECT_EQ(DrippedHandshake::s_now - start, c.endsAt);
        EXPECT_EQ(socket.IsSecure(), c.done);
        EXPECT_EQ(DrippedHandshake::s_closes, c.done ? 0 : 1);
        EXPECT_EQ(log.Texts(),
                  c.entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.entry});
        // A send in the handshake may wait as long as the handshake has left.
        ASSERT_FALSE(DrippedHandshake::s_sendWaits.empty());
        for (const sys::Dword wait : DrippedHandshake::s_sendWaits) {
            EXPECT_TRUE(wait == 300000u || (wait == 0 && c.endsAt > 300000)) << wait;
        }
        socket.Close();
    }
}

// Without limits of its own the handshake has limits::kTlsHandshake: a
// server may keep silent for 4 minutes and still finish; one that keeps
// silent for longer than 5 meets the silence limit, which the entry names.
TEST(CSMTPSocketTlsTest, TheHandshakesOwnLimitIsFiveMinutesOfSilenceAndInAll) {
    for (const bool finishes : {true, false}) {
        SCOPED_TRACE(finishes);
        EventLogCapture log;
        CSMTPSocket socket;
        ASSERT_TRUE(socket.Create());
        DrippedHandshake drip(finishes ? std::vector<sys::Dword>{240000} : std::vector<sys::Dword>{},
                              1);
        const sys::Dword start = DrippedHandshake::s_now;
        EXPECT_EQ(socket.StartTls(QT("mail.example"), 465), finishes);
        EXPECT_EQ(DrippedHandshake::s_now - start, finishes ? 240000u : 300001u);
        EXPECT_EQ(log.Texts(),
                  finishes ? std::vector<std::string>{}
                           : std::vector<std::string>{
                                 "CSMTPSocket::StartTls: Timeout error (current timeout = 300 "
                                 "seconds) in the TLS handshake with host ('mail.example')."});
        socket.Close();  // while the stand-in engine is in place
    }
}

// A handshake that fails gives the engine's reason and code, and its session
// is closed.
TEST(CSMTPSocketTlsTest, AFailedHandshakeReportsTheEnginesReasonAndClosesTheSession) {
    EventLogCapture log;
    CSMTPSocket socket;
    ASSERT_TRUE(socket.Create());
    DrippedHandshake drip({100}, 5);
    DrippedHandshake::s_failure = {sys::TlsFailure::WrongHost, 62};
    EXPECT_FALSE(socket.StartTls(QT("mail.example"), 465, {2000, 300000}));
    EXPECT_FALSE(socket.IsSecure());
    EXPECT_EQ(DrippedHandshake::s_closes, 1);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "CSMTPSocket::StartTls: TLS with host ('mail.example') failed: the "
                               "certificate does not name the host.  The TLS library returned "
                               "(62)."});
}

}  // namespace
}  // namespace quor
