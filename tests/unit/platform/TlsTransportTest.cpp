// The send loop and the receive of src/platform/TlsTransport over a fake
// socket: how much a socket takes and when it has room are scripted, and the
// tick count moves only by the waits, so limits of minutes take no time.
#include "platform/TlsTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/ScopedSystemCall.h"

namespace quor::test {
namespace {

constexpr sys::Socket kFakeSocket = 7;
constexpr sys::Dword kStall = sys::kSendStallMilliseconds;

sys::Dword Milliseconds(const sys::TimeVal* t) {
    return t ? static_cast<sys::Dword>(t->tv_sec * 1000 + t->tv_usec / 1000) : 0xFFFFFFFFu;
}

// A socket that takes `take` bytes at each moment of `takenAt` (fake
// milliseconds) and nothing in between; select finds room at the next such
// moment, or moves the clock on by its whole wait.
struct SlowSocket {
    static inline sys::Dword s_now = 0;
    static inline std::vector<sys::Dword> s_takenAt;
    static inline size_t s_next = 0;
    static inline int s_take = 0;
    static inline std::string s_received;
    static inline int s_lastError = 0;

    SlowSocket(std::vector<sys::Dword> takenAt, int take) {
        s_now = 1000;  // not 0: the loop must measure from its own start
        s_takenAt = std::move(takenAt);
        for (sys::Dword& at : s_takenAt) at += s_now;
        s_next = 0;
        s_take = take;
        s_received.clear();
    }
    static bool Due() { return s_next < s_takenAt.size() && s_takenAt[s_next] <= s_now; }

    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] { return s_now; }};
    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError,
                                      [] { return s_lastError; }};
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket, const char* bytes, int length, int) {
            if (!Due()) {
                s_lastError = sys::kErrorWouldBlock;
                return sys::kSocketError;
            }
            ++s_next;
            const int n = std::min(length, s_take);
            s_received.append(bytes, static_cast<size_t>(n));
            return n;
        }};
    ScopedSystemCall<int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*)> select{
        &sys::SystemCallTable::select,
        [](int, sys::FdSet* read, sys::FdSet* write, sys::FdSet*, const sys::TimeVal* wait) {
            EXPECT_EQ(read, nullptr);
            EXPECT_TRUE(write && write->fd_count == 1 && write->fd_array[0] == kFakeSocket);
            const sys::Dword until = s_now + Milliseconds(wait);
            if (s_next < s_takenAt.size() && s_takenAt[s_next] <= until) {
                s_now = std::max(s_now, s_takenAt[s_next]);
                return 1;
            }
            s_now = until;
            write->fd_count = 0;
            return 0;
        }};
};

// A send ends when no byte has been taken for the stall limit, measured from
// the last byte taken, and not a moment before.
TEST(TlsTransportTest, SendWithinFailsOnlyAfterTheStallLimitWithoutAByteTaken) {
    struct Case {
        const char* name;
        std::vector<sys::Dword> takenAt;  // fake ms after the start
        int take;                         // bytes taken each time
        int length;                       // of the send
        sys::SendOutcome outcome;
        int sent;
        sys::Dword endsAt;  // fake ms after the start
    };
    const Case cases[] = {
        {"room at once", {0}, 10, 10, sys::SendOutcome::Sent, 10, 0},
        {"a byte at a time, each just within the limit",
         {0, kStall - 1, 2 * kStall - 2, 3 * kStall - 3},
         1,
         4,
         sys::SendOutcome::Sent,
         4,
         3 * kStall - 3},
        {"a byte at the limit itself", {kStall}, 10, 10, sys::SendOutcome::Sent, 10, kStall},
        {"nothing taken ever", {}, 10, 10, sys::SendOutcome::Stalled, 0, kStall},
        {"nothing taken one moment too late",
         {kStall + 1},
         10,
         10,
         sys::SendOutcome::Stalled,
         0,
         kStall},
        {"three bytes, then nothing",
         {0, 60000, 120000},
         1,
         4,
         sys::SendOutcome::Stalled,
         3,
         120000 + kStall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowSocket socket(c.takenAt, c.take);
        const sys::Dword start = SlowSocket::s_now;
        int sent = -1, error = 0;
        EXPECT_EQ(sys::SendWithin(kFakeSocket, "0123456789", c.length, kStall, &sent, &error),
                  c.outcome);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(SlowSocket::s_now - start, c.endsAt);
        EXPECT_EQ(SlowSocket::s_received, std::string("0123456789").substr(0, c.sent));
        if (c.outcome == sys::SendOutcome::Stalled) {
            EXPECT_EQ(error, sys::kErrorTimedOut);
        }
    }
}

TEST(TlsTransportTest, SendWithinSendAndSelectFailuresEndTheSendWithTheirCodes) {
    SlowSocket socket({}, 1);
    int sent = 0, error = 0;
    {
        ScopedSystemCall reset(&sys::SystemCallTable::send, [](sys::Socket, const char*, int, int) {
            SlowSocket::s_lastError = 10054;
            return sys::kSocketError;
        });
        EXPECT_EQ(sys::SendWithin(kFakeSocket, "x", 1, kStall, &sent, &error),
                  sys::SendOutcome::Failed);
        EXPECT_EQ(error, 10054);
    }
    ScopedSystemCall badSelect(&sys::SystemCallTable::select,
                               [](int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*) {
                                   SlowSocket::s_lastError = 10038;
                                   return sys::kSocketError;
                               });
    EXPECT_EQ(sys::SendWithin(kFakeSocket, "x", 1, kStall, &sent, &error),
              sys::SendOutcome::Failed);
    EXPECT_EQ(error, 10038);
}

// A socket whose select says readable `spurious` times before any data is
// there (the receive would block), then delivers "hello"; each select moves
// the clock on by 400 ms.
struct SpuriousReadable {
    static inline sys::Dword s_now = 0;
    static inline int s_spurious = 0;
    static inline int s_lastError = 0;
    explicit SpuriousReadable(int spurious) {
        s_now = 0;
        s_spurious = spurious;
    }
    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] { return s_now; }};
    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError,
                                      [] { return s_lastError; }};
    ScopedSystemCall<int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*)> select{
        &sys::SystemCallTable::select,
        [](int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal* wait) {
            const sys::Dword ms = Milliseconds(wait);
            if (ms < 400) {
                s_now += ms;
                return 0;
            }
            s_now += 400;
            return 1;
        }};
    ScopedSystemCall<int(sys::Socket, char*, int, int)> recv{
        &sys::SystemCallTable::recv, [](sys::Socket, char* buffer, int, int) {
            if (s_spurious-- > 0) {
                s_lastError = sys::kErrorWouldBlock;
                return sys::kSocketError;
            }
            std::memcpy(buffer, "hello", 5);
            return 5;
        }};
};

// A readiness that does not hold is waited out again, within the same limit.
TEST(TlsTransportTest, ReceiveWithinAReceiveThatWouldBlockWaitsAgainWithinTheSameTime) {
    {
        SpuriousReadable socket(2);
        char buffer[16];
        int error = 0;
        EXPECT_EQ(sys::ReceiveWithin(kFakeSocket, buffer, sizeof buffer, 2000, &error), 5);
        EXPECT_EQ(SpuriousReadable::s_now, 1200u);
    }
    {
        SpuriousReadable socket(100);
        char buffer[16];
        int error = 0;
        EXPECT_EQ(sys::ReceiveWithin(kFakeSocket, buffer, sizeof buffer, 2000, &error), -1);
        EXPECT_EQ(error, sys::kErrorTimedOut);
        EXPECT_EQ(SpuriousReadable::s_now, 2000u) << "not 2000 ms after each false alarm";
    }
}

}  // namespace
}  // namespace quor::test
