// The two transports behind one interface, each over a scripted wire (the
// call table's recv and send for plain TCP, its TLS entries for TLS): the
// same receive and send contract for both (bytes, nothing yet, a failure
// with its code, the peer's close), and what only one of them has.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/PlainTransport.h"
#include "net/TlsSessionTransport.h"
#include "support/ScopedSystemCall.h"

namespace quor {
namespace {

using test::ScopedSystemCall;

// What the wire gives at the next receive.
struct Step {
    // The same step reaches the two transports in different forms: NothingYet is -1 with a
    // would-block error code from recv but kTlsNothingYet from TlsReceive, and Fails is -1 in
    // both, with the code delivered by different routes.
    enum Kind { Bytes, NothingYet, Fails, Closes } kind;
    std::string bytes;
    // Read only for a Fails step; the other kinds leave it at 0.
    int error = 0;
};

constexpr int kReset = 10054;
constexpr int kAborted = 10053;

// The replacement calls are lambdas without captures, so whatever they share has to be static. Two
// wires alive at once would therefore share one script and one set of counters.
struct ScriptedWire {
    static inline std::deque<Step> s_steps;
    static inline int s_lastError = 0;
    static inline int s_receives = 0;
    static inline int s_sendError = 0;  // nonzero: sends fail with it
    static inline bool s_sendStalls = false;
    static inline std::string s_sent;
    static inline int s_tlsCloses = 0;
    static inline int s_token = 0;

    // The statics outlive each wire, so the constructor resets them; otherwise the TLS pass of a
    // loop would start with the counts and the send error of the plain pass.
    explicit ScriptedWire(std::vector<Step> steps) {
        s_steps.assign(steps.begin(), steps.end());
        s_lastError = s_receives = s_sendError = s_tlsCloses = 0;
        s_sendStalls = false;
        s_sent.clear();
    }

    // The next step into `buffer`: the count, 0, or -1 with `error` set.
    static int Next(char* buffer, int size, int& error, bool& nothingYet) {
        // Counted before the script is looked at, so a receive past the end of the script counts
        // too.
        ++s_receives;
        nothingYet = false;
        // An exhausted script reads as the peer's close, so a test that receives once too often
        // gets 0 and does not hang.
        if (s_steps.empty()) return 0;
        Step step = s_steps.front();
        s_steps.pop_front();
        switch (step.kind) {
            case Step::Bytes: {
                // The step is already off the queue, so bytes that do not fit are dropped: 8 bytes
                // into a buffer of 4 give 4, and the next receive takes the next step.
                const size_t n = std::min(step.bytes.size(), static_cast<size_t>(size));
                std::memcpy(buffer, step.bytes.data(), n);
                return static_cast<int>(n);
            }
            case Step::NothingYet: nothingYet = true; return -1;
            case Step::Fails: error = step.error; return -1;
            case Step::Closes: return 0;
        }
        return 0;
    }

    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError,
                                      [] { return s_lastError; }};
    ScopedSystemCall<int(sys::Socket, char*, int, int)> recv{
        &sys::SystemCallTable::recv, [](sys::Socket, char* buffer, int size, int) {
            bool nothingYet = false;
            // Next takes s_lastError by reference, so the code of a Fails step lands where the
            // WSAGetLastError replacement reads it.
            const int n = Next(buffer, size, s_lastError, nothingYet);
            // recv has only -1 for both cases; this code is what tells "nothing yet" from a
            // failure.
            if (nothingYet) s_lastError = sys::kErrorWouldBlock;
            return n;
        }};
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket, const char* bytes, int length, int) {
            if (s_sendError != 0) {
                s_lastError = s_sendError;
                return sys::kSocketError;
            }
            s_sent.append(bytes, static_cast<size_t>(length));
            return length;
        }};
    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect{
        &sys::SystemCallTable::TlsConnect, [](sys::Socket, const char*, int, sys::TlsError*) {
            // The address only has to be non-null: the replaced TLS calls ignore the session
            // pointer and never read through it.
            return reinterpret_cast<sys::TlsSession*>(&s_token);
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError*) { return sys::TlsStep::Done; }};
    ScopedSystemCall<int(sys::TlsSession*, char*, int, bool*, int*)> tlsReceive{
        &sys::SystemCallTable::TlsReceive,
        [](sys::TlsSession*, char* buffer, int size, bool* arrived, int* error) {
            bool nothingYet = false;
            // The code goes out through the parameter and s_lastError stays untouched, so a TLS
            // transport's LastError cannot get it from the WSAGetLastError replacement.
            const int n = Next(buffer, size, *error, nothingYet);
            *arrived = n > 0;
            return nothingYet ? sys::kTlsNothingYet : n;
        }};
    ScopedSystemCall<int(sys::TlsSession*, const char*, int, int*)> tlsSend{
        &sys::SystemCallTable::TlsSend,
        [](sys::TlsSession*, const char* bytes, int length, int* error) {
            // Tested before s_sendError, so a stall wins when both are set, and no error code is
            // written.
            if (s_sendStalls) return sys::kTlsSendStalled;
            if (s_sendError != 0) {
                *error = s_sendError;
                return -1;
            }
            s_sent.append(bytes, static_cast<size_t>(length));
            return length;
        }};
    ScopedSystemCall<int(sys::TlsSession*)> pending{
        &sys::SystemCallTable::TlsPending, [](sys::TlsSession*) {
            // Looks at the front step without taking it: with "250 ok\r\n" next it reports 8, and
            // once that step is received, 0. A front step of another kind also counts as nothing
            // held.
            return !s_steps.empty() && s_steps.front().kind == Step::Bytes
                       ? static_cast<int>(s_steps.front().bytes.size())
                       : 0;
        }};
    ScopedSystemCall<void(sys::TlsSession*)> close{&sys::SystemCallTable::TlsClose,
                                                   [](sys::TlsSession*) { ++s_tlsCloses; }};
};

constexpr sys::Socket kSocket = 7;

std::unique_ptr<Transport> Make(bool tls) {
    // The second argument is a reset code left over from connecting; 0 means there is none, so the
    // first receive goes to the wire.
    if (!tls) return std::make_unique<PlainTransport>(kSocket, 0);
    return TlsSessionTransport::Open(kSocket, QT("mail.example"), "mail.example", 465,
                                     {2000, 2000});
}

TEST(TransportTest, BothTransportsKeepTheReceiveContract) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // One step for each outcome of the contract, in the order of the four Receive calls below.
        ScriptedWire wire({{Step::Bytes, "220 hi\r\n"},
                           {Step::NothingYet, ""},
                           {Step::Fails, "", kReset},
                           {Step::Closes, ""}});
        // Declared after the wire and so destroyed before it, while the TlsClose replacement is
        // still in place to take the session's close.
        const std::unique_ptr<Transport> transport = Make(tls);
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(transport->IsSecure(), tls);
        char buffer[16] = {};
        bool arrived = false;
        EXPECT_EQ(transport->Receive(buffer, 16, arrived), 8);
        // The length is given because the eight bytes arrive without a terminator of their own.
        EXPECT_EQ(std::string(buffer, 8), "220 hi\r\n");
        EXPECT_TRUE(arrived);
        EXPECT_EQ(transport->Receive(buffer, 16, arrived), Transport::kNothingYet);
        // The first call left this true, so the check shows that Receive clears the flag itself.
        EXPECT_FALSE(arrived);
        EXPECT_EQ(transport->Receive(buffer, 16, arrived), sys::kSocketError);
        EXPECT_FALSE(arrived);
        EXPECT_EQ(transport->LastError(), kReset);
        EXPECT_EQ(transport->Receive(buffer, 16, arrived), 0) << "the peer closed";
        // Four calls made four wire receives: "nothing yet" goes back to the caller and is not
        // retried inside the transport.
        EXPECT_EQ(ScriptedWire::s_receives, 4);
    }
}

TEST(TransportTest, BothTransportsSendEveryByteOrSayWhyNot) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ScriptedWire wire({});
        const std::unique_ptr<Transport> transport = Make(tls);
        ASSERT_NE(transport, nullptr);
        int sent = -1, error = 0;
        EXPECT_EQ(transport->Send("EHLO x\r\n", 8, 1000, sent, error), sys::SendOutcome::Sent);
        EXPECT_EQ(sent, 8);
        EXPECT_EQ(ScriptedWire::s_sent, "EHLO x\r\n");
        ScriptedWire::s_sendError = kAborted;
        EXPECT_EQ(transport->Send("QUIT\r\n", 6, 1000, sent, error), sys::SendOutcome::Failed);
        // It held 8 from the send before, so the failing call must have set it to 0.
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(error, kAborted);
    }
}

// A reset the connect phase saw is the first receive's failure, without a
// receive; the next receive goes to the socket again.
TEST(TransportTest, PlainGivesTheResetAfterConnectFirst) {
    ScriptedWire wire({{Step::Bytes, "x"}});
    PlainTransport transport(kSocket, kReset);
    char buffer[4];
    // Starts as true so that the failing receive has to clear it.
    bool arrived = true;
    EXPECT_EQ(transport.Receive(buffer, 4, arrived), sys::kSocketError);
    EXPECT_FALSE(arrived);
    EXPECT_EQ(transport.LastError(), kReset);
    EXPECT_EQ(ScriptedWire::s_receives, 0);
    // The scripted byte is still there because the first call never reached the wire.
    EXPECT_EQ(transport.Receive(buffer, 4, arrived), 1);
    EXPECT_FALSE(transport.HasBuffered()) << "plain TCP holds nothing of its own";
}

// The session may hold plain text no socket call brings; a stalled send
// is the session's to say; the session ends with its transport.
TEST(TransportTest, TlsHoldsTextSaysWhenASendStalledAndClosesItsSession) {
    {
        ScriptedWire wire({{Step::Bytes, "250 ok\r\n"}});
        const std::unique_ptr<Transport> transport = Make(true);
        ASSERT_NE(transport, nullptr);
        EXPECT_TRUE(transport->HasBuffered());
        char buffer[16];
        bool arrived = false;
        EXPECT_EQ(transport->Receive(buffer, 16, arrived), 8);
        EXPECT_FALSE(transport->HasBuffered());
        ScriptedWire::s_sendStalls = true;
        int sent = -1, error = 0;
        EXPECT_EQ(transport->Send("x", 1, 1000, sent, error), sys::SendOutcome::Stalled);
        EXPECT_EQ(sent, 0);
        // A stalled send alone does not end the session; that waits for the transport's destructor
        // at the end of this block.
        EXPECT_EQ(ScriptedWire::s_tlsCloses, 0);
    }
    // The counter is static and is reset only when another wire is built, so it can still be read
    // after both objects are gone.
    EXPECT_EQ(ScriptedWire::s_tlsCloses, 1);
}

}  // namespace
}  // namespace quor
