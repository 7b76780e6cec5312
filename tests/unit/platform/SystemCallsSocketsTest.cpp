// Sockets through the table over a loopback connection: select with its
// Winsock set, non-blocking sockets, and sends to a closed peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quor::test {
namespace {

using Clock = std::chrono::steady_clock;

// A fixture that gives each test a fresh connected pair of loopback sockets, with client_ and
// server_ as its two ends. library_ is built before SetUp makes the pair and destroyed after
// TearDown has closed it. A test that closes an end itself must set that member back to
// kInvalidSocket, or TearDown would close the same handle twice.
class SystemCallsSocketsTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but not TearDown, which is why both members start
    // as kInvalidSocket and are checked before closing.
    void SetUp() override { ASSERT_TRUE(MakeLoopbackPair(client_, server_)); }
    void TearDown() override {
        if (client_ != sys::kInvalidSocket) calls_.closesocket(client_);
        if (server_ != sys::kInvalidSocket) calls_.closesocket(server_);
    }

    // select on a read set holding only `s`; the set as select left it.
    int SelectRead(sys::Socket s, const sys::TimeVal* timeout, sys::FdSet* out = nullptr) {
        // select overwrites the set it is given, so each call needs a newly filled one.
        sys::FdSet set{};
        set.fd_count = 1;
        set.fd_array[0] = s;
        const int result = calls_.select(0, &set, nullptr, nullptr, timeout);
        if (out) *out = set;
        return result;
    }

    SocketLibrary library_;
    sys::SystemCallTable& calls_ = sys::SystemCalls();
    sys::Socket client_ = sys::kInvalidSocket;
    sys::Socket server_ = sys::kInvalidSocket;
};

TEST_F(SystemCallsSocketsTest, SelectWaitsForTheTimeoutThenReportsNothingReady) {
    // The second field is in microseconds, so this is 300 ms. The lower bound of 280 ms below
    // leaves room for coarse timers, the upper one of 2000 ms for a busy machine.
    const sys::TimeVal timeout{0, 300 * 1000};
    sys::FdSet set{};
    const auto start = Clock::now();
    EXPECT_EQ(SelectRead(client_, &timeout, &set), 0);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(set.fd_count, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    // A zero timeout polls and returns at once, unlike a null pointer, which waits without limit.
    const sys::TimeVal zero{0, 0};
    const auto again = Clock::now();
    EXPECT_EQ(SelectRead(client_, &zero), 0);
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(100));
}

TEST_F(SystemCallsSocketsTest, SelectReportsWaitingDataAndKeepsOnlyReadySockets) {
    ASSERT_EQ(calls_.send(server_, "hi", 2, 0), 2);
    const sys::TimeVal timeout{2, 0};
    sys::FdSet set{};
    // The ready socket goes in the second slot on purpose: select must drop server_ and move
    // client_ down to slot 0, taking fd_count from 2 to 1.
    set.fd_count = 2;
    set.fd_array[0] = server_;  // nothing waits on this end
    set.fd_array[1] = client_;
    EXPECT_EQ(calls_.select(0, &set, nullptr, nullptr, &timeout), 1);
    ASSERT_EQ(set.fd_count, 1u);
    EXPECT_EQ(set.fd_array[0], client_);

    char buffer[8];
    EXPECT_EQ(calls_.recv(client_, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(std::memcmp(buffer, "hi", 2), 0);
}

TEST_F(SystemCallsSocketsTest, SelectWithoutTimeoutWaitsUntilDataArrives) {
    // The sender may start its 150 ms before the clock below is read, so the test asks for only
    // 100 ms of waiting. The checks up to the join are non-fatal, because leaving the function
    // with a joinable thread would end the process.
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        calls_.send(server_, "x", 1, 0);
    });
    const auto start = Clock::now();
    EXPECT_EQ(SelectRead(client_, nullptr), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    sender.join();
}

TEST_F(SystemCallsSocketsTest, ClosedPeerIsReadableAndReceivesZero) {
    calls_.closesocket(server_);
    server_ = sys::kInvalidSocket;
    const sys::TimeVal timeout{2, 0};
    // The end of the stream counts as readable; the receive then gives 0, which is distinct from
    // kSocketError.
    EXPECT_EQ(SelectRead(client_, &timeout), 1);
    char buffer[8];
    EXPECT_EQ(calls_.recv(client_, buffer, sizeof buffer, 0), 0);
}

TEST_F(SystemCallsSocketsTest, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    calls_.closesocket(server_);
    server_ = sys::kInvalidSocket;
    // The first send may still be accepted; once the peer's reset arrives a
    // send fails (EPIPE on Linux, which must not raise SIGPIPE).
    int result = 0, error = 0;
    // At most 50 tries with 10 ms between them, so the reset has about half a second to arrive.
    for (int i = 0; i < 50; ++i) {
        result = calls_.send(client_, "data", 4, 0);
        // Read straight after the send, before another call can replace the thread's last error.
        error = calls_.WSAGetLastError();
        if (result == sys::kSocketError) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, sys::kSocketError);
    EXPECT_NE(error, 0);
}

// FIONBIO: a receive with nothing waiting and a send into a full buffer fail
// at once with the would-block code; select's write set tells when there is
// room again.
TEST_F(SystemCallsSocketsTest, ANonBlockingSocketNeverWaitsAndSelectSaysWhenItCanWrite) {
    unsigned long on = 1;
    ASSERT_EQ(calls_.ioctlsocket(client_, sys::kFionbio, &on), 0);
    char buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(calls_.recv(client_, buffer, sizeof buffer, 0), sys::kSocketError);
    EXPECT_EQ(calls_.WSAGetLastError(), sys::kErrorWouldBlock);

    const std::string chunk(64 * 1024, 'x');
    size_t queued = 0;
    int result = 0;
    // The bound is 4096 full chunks and only keeps the loop finite. A send may take part of a
    // chunk, so queued adds what was taken, not the chunk size.
    while (queued < 256u * 1024 * 1024) {  // far more than any socket buffer
        result = calls_.send(client_, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (result == sys::kSocketError) break;
        queued += static_cast<size_t>(result);
    }
    // Shows that the loop ended on a refused send and not on its bound. It may be fatal because
    // the reader thread has not been started yet.
    ASSERT_EQ(result, sys::kSocketError);
    EXPECT_EQ(calls_.WSAGetLastError(), sys::kErrorWouldBlock);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "nothing waited";

    sys::FdSet set{};
    set.fd_count = 1;
    set.fd_array[0] = client_;
    const sys::TimeVal zero{0, 0};
    // Nobody has read from server_ yet, so there is no room, and the poll must empty the set.
    EXPECT_EQ(calls_.select(0, nullptr, &set, nullptr, &zero), 0);
    EXPECT_EQ(set.fd_count, 0u);

    // server_ still blocks, and client_ stays open, so the reader must stop after exactly the
    // queued bytes; one more receive would wait for data that never comes. An error or a closed
    // connection ends it early, so the join below still returns.
    std::thread reader([this, queued] {
        std::vector<char> sink(256 * 1024);
        for (size_t read = 0; read < queued;) {
            const int n = calls_.recv(server_, sink.data(), static_cast<int>(sink.size()), 0);
            if (n <= 0) return;
            read += static_cast<size_t>(n);
        }
    });
    // The poll above emptied the set, so it is filled again before it is reused.
    set.fd_count = 1;
    set.fd_array[0] = client_;
    const sys::TimeVal wait{10, 0};
    EXPECT_EQ(calls_.select(0, nullptr, &set, nullptr, &wait), 1);
    EXPECT_EQ(set.fd_count, 1u);
    reader.join();

    unsigned long off = 0;
    EXPECT_EQ(calls_.ioctlsocket(client_, sys::kFionbio, &off), 0);
    EXPECT_EQ(calls_.ioctlsocket(sys::kInvalidSocket, sys::kFionbio, &on), sys::kSocketError);
}

TEST_F(SystemCallsSocketsTest, SelectRejectsSetsWithoutAnOpenSocket) {
    const sys::TimeVal zero{0, 0};
    EXPECT_EQ(SelectRead(sys::kInvalidSocket, &zero), sys::kSocketError);
    EXPECT_NE(calls_.WSAGetLastError(), 0);

    // With no socket in any set, select fails at once, as in Winsock, where it can't serve as a
    // plain sleep.
    sys::FdSet empty{};
    EXPECT_EQ(calls_.select(0, &empty, nullptr, nullptr, &zero), sys::kSocketError);
}

// The local end of the loopback pair is 127.0.0.1 on the port the server end
// sees; a room too small for the address and a closed socket are errors.
TEST_F(SystemCallsSocketsTest, GetsocknameGivesTheLocalAddress) {
    sys::SockAddrIn local{};
    // The length goes in as the room available and comes back as the size of the address written.
    int length = static_cast<int>(sizeof local);
    ASSERT_EQ(calls_.getsockname(client_, reinterpret_cast<sys::SockAddr*>(&local), &length), 0);
    EXPECT_EQ(length, static_cast<int>(sizeof local));
    EXPECT_EQ(local.sin_family, sys::kAfInet);
    unsigned char octets[4];
    // The address is in network byte order, so its bytes in memory read 127, 0, 0, 1 on any
    // machine.
    std::memcpy(octets, &local.sin_addr, sizeof octets);
    EXPECT_EQ(std::vector<int>(octets, octets + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_NE(local.sin_port, 0);

    int tooSmall = 4;
    EXPECT_EQ(calls_.getsockname(client_, reinterpret_cast<sys::SockAddr*>(&local), &tooSmall),
              sys::kSocketError);
    calls_.closesocket(client_);
    // The old handle is kept for the failing call, while the member is reset so that TearDown
    // leaves it alone.
    const sys::Socket closed = client_;
    client_ = sys::kInvalidSocket;
    length = static_cast<int>(sizeof local);
    EXPECT_EQ(calls_.getsockname(closed, reinterpret_cast<sys::SockAddr*>(&local), &length),
              sys::kSocketError);
    EXPECT_NE(calls_.WSAGetLastError(), 0);
}

#if !defined(_WIN32)
// The usual POSIX fd_set has room for descriptors 0 to 1023 only, so descriptor 1500 shows that
// select through the table is not bound by that size.
TEST_F(SystemCallsSocketsTest, SelectHandlesDescriptorsAbove1023) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr int kHigh = 1500;
    // Descriptor numbers must be below the soft limit, so 1500 needs a limit of at least 1501. A
    // process may raise its soft limit up to the hard one without special rights.
    if (limit.rlim_cur <= kHigh) {
        if (limit.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // dup2 makes 1500 a second descriptor for the same connection, so closing the first one leaves
    // the connection open. client_ then takes the new number, and TearDown closes that.
    ASSERT_EQ(dup2(static_cast<int>(client_), kHigh), kHigh);
    calls_.closesocket(client_);
    client_ = static_cast<sys::Socket>(kHigh);

    const sys::TimeVal timeout{0, 100 * 1000};
    // The idle case comes first: with no data, the high descriptor must time out and not be
    // reported as ready.
    EXPECT_EQ(SelectRead(client_, &timeout), 0);
    ASSERT_EQ(calls_.send(server_, "z", 1, 0), 1);
    sys::FdSet set{};
    EXPECT_EQ(SelectRead(client_, &timeout, &set), 1);
    EXPECT_EQ(set.fd_array[0], client_);
}
#endif

}  // namespace
}  // namespace quor::test
