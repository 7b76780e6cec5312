// The connect phase on a fake network: the resolver, socket, connect, select
// and getsockopt entries of the call table play addresses that refuse at once
// or later, connect after a while or never answer, and the tick count moves
// only by select's waits. Checked: which address is kept, when each attempt
// started (the 250 ms stagger), that every other socket is closed, the
// entries of each failed address, and the 30 s limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag/CallStatus.h"
#include "net/CSMTPSocket.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::ScopedSystemCall;
using test::T;

#ifdef _WIN32
constexpr int kRefused = 10061;      // WSAECONNREFUSED
constexpr int kUnreachable = 10051;  // WSAENETUNREACH
#else
constexpr int kRefused = 111;      // ECONNREFUSED
constexpr int kUnreachable = 101;  // ENETUNREACH
#endif
// Largest tick value, used as the end time of an attempt that gets no answer. The fake clock
// starts at 7000 and the limit adds 30000, so it stays far below this: Ended is false for such an
// attempt, and the minimum taken in select ignores it.
constexpr sys::Dword kNever = 0xFFFFFFFFu;

// Reset: the connection was made and the server reset it at once.
enum class Outcome { RefuseAtOnce, Refuse, Connect, Silent, Reset };

// One address of the fake name: what its connect does, after how many
// milliseconds from its start, with which error.
struct FakeAddress {
    std::vector<unsigned char> bytes;  // 4 (IPv4) or 16 (IPv6)
    Outcome outcome;
    // Counted from the start of this attempt, not of the phase: 30 on an address first tried at
    // 250 ms ends at 280 ms. Silent ignores it, and RefuseAtOnce fails in connect before it
    // matters.
    sys::Dword after = 0;
    // Handed out by connect for RefuseAtOnce and by getsockopt for Refuse. Reset reports
    // sys::kErrorConnectionReset instead.
    int error = kRefused;
};

FakeAddress V4(std::vector<unsigned char> b, Outcome o, sys::Dword after = 0, int e = kRefused) {
    return {std::move(b), o, after, e};
}
FakeAddress V6Loopback(Outcome o, sys::Dword after = 0, int e = kRefused) {
    std::vector<unsigned char> b(16, 0);
    b[15] = 1;
    return {std::move(b), o, after, e};
}

// One record per socket call. A closed socket is only marked, not removed, so that Starts can
// still list attempts that have ended and a second close is noticed.
struct FakeSocket {
    sys::Socket handle;
    int family;
    int address = -1;  // index of the address connected to
    sys::Dword startedAt = 0;
    bool closed = false;
};

// The replaced calls are lambdas that capture nothing, so what they share has to be static. Just
// one FakeNetwork can therefore be in use at a time, and its constructor sets up clock, addresses
// and sockets anew. Creating, connecting and closing take no fake time, which makes start and end
// times exact numbers.
struct FakeNetwork {
    static inline sys::Dword s_now = 0;
    static inline int s_lastError = 0;
    static inline int s_lookupError = 0;
    static inline std::vector<FakeAddress> s_addresses;
    static inline std::vector<FakeSocket> s_sockets;
    static inline std::vector<sys::SockAddrStorage> s_storage;
    static inline std::vector<sys::AddrInfo> s_list;
    static inline uint16_t s_port = 0;

    explicit FakeNetwork(std::vector<FakeAddress> addresses) {
        // Starts and the elapsed check subtract the same 7000, so the three must change together.
        s_now = 7000;
        s_lastError = 0;
        s_lookupError = 0;
        s_addresses = std::move(addresses);
        s_sockets.clear();
        // Both vectors get their full size before the loop, since ai_addr and ai_next point into
        // them; growing them later would leave those pointers dangling.
        s_storage.assign(s_addresses.size(), sys::SockAddrStorage{});
        s_list.assign(s_addresses.size(), sys::AddrInfo{});
        for (size_t i = 0; i < s_addresses.size(); ++i) {
            const FakeAddress& a = s_addresses[i];
            sys::AddrInfo& info = s_list[i];
            if (a.bytes.size() == 4) {
                sys::SockAddrIn in{};
                in.sin_family = static_cast<decltype(in.sin_family)>(sys::kAfInet);
                std::memcpy(&in.sin_addr, a.bytes.data(), 4);
                std::memcpy(&s_storage[i], &in, sizeof in);
                info.ai_family = sys::kAfInet;
                info.ai_addrlen = sizeof in;
            } else {
                sys::SockAddrIn6 in6{};
                in6.sin6_family = static_cast<decltype(in6.sin6_family)>(sys::kAfInet6);
                std::memcpy(&in6.sin6_addr, a.bytes.data(), 16);
                std::memcpy(&s_storage[i], &in6, sizeof in6);
                info.ai_family = sys::kAfInet6;
                info.ai_addrlen = sizeof in6;
            }
            info.ai_socktype = sys::kSockStream;
            info.ai_addr = reinterpret_cast<sys::SockAddr*>(&s_storage[i]);
            info.ai_next = i + 1 < s_addresses.size() ? &s_list[i + 1] : nullptr;
        }
    }

    // The pointer goes into s_sockets and holds only until the next socket call adds a record.
    // Null for a handle this network did not give out.
    static FakeSocket* Find(sys::Socket s) {
        for (FakeSocket& socket : s_sockets)
            if (socket.handle == s) return &socket;
        return nullptr;
    }
    // When the attempt on `socket` ends, in fake time.
    static sys::Dword EndsAt(const FakeSocket& socket) {
        const FakeAddress& a = s_addresses[static_cast<size_t>(socket.address)];
        if (a.outcome == Outcome::Silent) return kNever;
        // An attempt started at tick 7250 with after = 30 ends at 7280. The address index must be
        // set by then, which connect does before select or getsockopt ask.
        return socket.startedAt + a.after;
    }
    static bool Ended(const FakeSocket& socket) { return EndsAt(socket) <= s_now; }

    // The attempts, in the order they started: address index and start time
    // from the beginning of the phase.
    static std::vector<std::pair<int, sys::Dword>> Starts() {
        std::vector<std::pair<int, sys::Dword>> starts;
        for (const FakeSocket& s : s_sockets)
            if (s.address >= 0) starts.emplace_back(s.address, s.startedAt - 7000);
        return starts;
    }
    // The addresses whose sockets are still open.
    static std::vector<int> Open() {
        std::vector<int> open;
        for (const FakeSocket& s : s_sockets)
            if (!s.closed) open.push_back(s.address);
        return open;
    }

    // The members from here on replace entries of the call table while the network exists. A
    // ScopedSystemCall made later in a test for the same entry takes over from the one here, which
    // is how single calls are made to fail.
    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] { return s_now; }};
    ScopedSystemCall<int()> lastError{&sys::SystemCallTable::WSAGetLastError,
                                      [] { return s_lastError; }};
    ScopedSystemCall<int(const char*, const char*, const sys::AddrInfo*, sys::AddrInfo**)> lookup{
        &sys::SystemCallTable::getaddrinfo,
        [](const char*, const char*, const sys::AddrInfo*, sys::AddrInfo** result) {
            *result = nullptr;
            if (s_lookupError != 0) return s_lastError = s_lookupError;
            // With an empty table the result stays null although 0 is returned: a name that exists
            // but has no address.
            if (!s_list.empty()) *result = s_list.data();
            return 0;
        }};
    // The entries belong to s_list, so there is nothing to free, and the real freeaddrinfo must
    // not get them.
    ScopedSystemCall<void(sys::AddrInfo*)> freeList{&sys::SystemCallTable::freeaddrinfo,
                                                    [](sys::AddrInfo*) {}};
    ScopedSystemCall<sys::Socket(int, int, int)> makeSocket{
        &sys::SystemCallTable::socket, [](int family, int, int) {
            // The first handle is 500, the next 501. Since records are not removed, no handle is
            // given out twice within one network.
            const sys::Socket handle = 500 + s_sockets.size();
            s_sockets.push_back({handle, family});
            return handle;
        }};
    ScopedSystemCall<int(sys::Socket, int, int, const char*, int)> options{
        &sys::SystemCallTable::setsockopt,
        [](sys::Socket, int, int, const char*, int) { return 0; }};
    ScopedSystemCall<int(sys::Socket, long, unsigned long*)> nonBlocking{
        &sys::SystemCallTable::ioctlsocket, [](sys::Socket, long, unsigned long*) { return 0; }};
    // Finds the address meant by comparing family, length and bytes, and notes the start of the
    // attempt. It returns kSocketError in each case, as a non-blocking connect does when it cannot
    // finish at once; the last error tells a refusal from an attempt in progress. Two equal
    // addresses in one table would both count as the first.
    ScopedSystemCall<int(sys::Socket, const sys::SockAddr*, int)> connectSocket{
        &sys::SystemCallTable::connect, [](sys::Socket s, const sys::SockAddr* to, int length) {
            FakeSocket* socket = Find(s);
            for (size_t i = 0; i < s_addresses.size(); ++i) {
                const bool v4 = s_addresses[i].bytes.size() == 4;
                const void* ip =
                    v4 ? static_cast<const void*>(
                             &reinterpret_cast<const sys::SockAddrIn*>(to)->sin_addr)
                       : static_cast<const void*>(
                             &reinterpret_cast<const sys::SockAddrIn6*>(to)->sin6_addr);
                const int family = v4 ? sys::kAfInet : sys::kAfInet6;
                // The socket's own family must match too: an IPv6 address tried on an IPv4 socket
                // ends in the unreachable error below.
                if (to->sa_family == family && socket->family == family &&
                    length == static_cast<int>(s_list[i].ai_addrlen) &&
                    std::memcmp(ip, s_addresses[i].bytes.data(), s_addresses[i].bytes.size()) ==
                        0) {
                    socket->address = static_cast<int>(i);
                    socket->startedAt = s_now;
                    s_port = v4 ? reinterpret_cast<const sys::SockAddrIn*>(to)->sin_port
                                : reinterpret_cast<const sys::SockAddrIn6*>(to)->sin6_port;
                    // Only RefuseAtOnce fails here. Even a Connect with after = 0 is reported as
                    // in progress, so a success has to come through select.
                    s_lastError = s_addresses[i].outcome == Outcome::RefuseAtOnce
                                      ? s_addresses[i].error
                                      : sys::kErrorConnectInProgress;
                    return sys::kSocketError;
                }
            }
            s_lastError = kUnreachable;
            return sys::kSocketError;
        }};
    // The only call that moves the clock. It jumps to the first end among the watched attempts or
    // to the end of the wait, whichever is earlier, so the 30 s limit is reached without real
    // waiting. The sets are used in Winsock's layout, a count and an array of handles.
    ScopedSystemCall<int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*)> select{
        &sys::SystemCallTable::select,
        [](int, sys::FdSet* read, sys::FdSet* write, sys::FdSet* except, const sys::TimeVal* wait) {
            EXPECT_EQ(read, nullptr);
            // A wait of 0 s and 250000 us at tick 7000 gives 7250. The caller has to pass a time
            // limit; a null one, which means an endless wait, is not provided for.
            const sys::Dword until =
                s_now + static_cast<sys::Dword>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
            sys::Dword first = kNever;
            // Only the write set is searched, so a pending attempt has to be in it even if its
            // failure will show in the exception set.
            for (unsigned i = 0; i < write->fd_count; ++i)
                first = std::min(first, EndsAt(*Find(write->fd_array[i])));
            // Strictly greater: an attempt that ends on the last tick of the wait is reported, not
            // timed out. With silent attempts alone, first is kNever and the whole wait passes.
            if (first > until) {
                s_now = until;
                write->fd_count = except->fd_count = 0;
                return 0;
            }
            // An attempt may have ended before this call; the clock must not run backwards for it.
            s_now = std::max(s_now, first);
            // A connected socket is writable; a refused one is in the
            // exception set, as Winsock has it.
            const auto keep = [](sys::FdSet* set, bool connected) {
                unsigned kept = 0;
                // Packs the handles to keep at the front of the same array. The write position is
                // never ahead of the read position, so no handle is overwritten before it has been
                // looked at.
                for (unsigned i = 0; i < set->fd_count; ++i) {
                    const FakeSocket& s = *Find(set->fd_array[i]);
                    const bool ok =
                        s_addresses[static_cast<size_t>(s.address)].outcome == Outcome::Connect;
                    // A Reset attempt is not Connect, so it lands in the exception set like a
                    // refusal; getsockopt then tells the two apart.
                    if (Ended(s) && ok == connected) set->fd_array[kept++] = s.handle;
                }
                set->fd_count = kept;
                return static_cast<int>(kept);
            };
            // Counts the handles left in both sets together. A socket stays in one of them at
            // most, as it is either connected or not.
            return keep(write, true) + keep(except, false);
        }};
    ScopedSystemCall<int(sys::Socket, int, int, char*, int*)> outcome{
        &sys::SystemCallTable::getsockopt,
        [](sys::Socket s, int level, int name, char* value, int* length) {
            EXPECT_EQ(level, sys::kSolSocket);
            EXPECT_EQ(name, sys::kSoError);
            const FakeSocket& socket = *Find(s);
            const FakeAddress& a = s_addresses[static_cast<size_t>(socket.address)];
            // Zero means the attempt is still running or has connected. RefuseAtOnce also gives 0
            // here, since connect has already handed out its error.
            int error = Ended(socket) && a.outcome == Outcome::Refuse ? a.error : 0;
            if (Ended(socket) && a.outcome == Outcome::Reset) error = sys::kErrorConnectionReset;
            std::memcpy(value, &error, sizeof error);
            *length = sizeof error;
            return 0;
        }};
    ScopedSystemCall<int(sys::Socket)> closeSocket{
        &sys::SystemCallTable::closesocket, [](sys::Socket s) {
            FakeSocket* socket = Find(s);
            EXPECT_NE(socket, nullptr);
            EXPECT_FALSE(socket->closed) << "closed twice";
            socket->closed = true;
            return 0;
        }};
};

const std::string kRefusedText = std::to_string(kRefused);
const std::string kHostEntry =
    "CSMTPSocket::Connect: Failed to connect socket to host ('relay.example') on port (25).";

// The form used when the name has more than one address. With a single address the entry leaves it
// out, as the row with one refusing address expects.
std::string AddressFailed(const std::string& address, int error = kRefused) {
    return "CSMTPSocket::Connect: Socket failed to connect to address (" + address +
           "). connect returned (" + std::to_string(error) + ").";
}

TEST(CSMTPSocketConnectTest, AddressOrdersStaggerAndLimit) {
    using Starts = std::vector<std::pair<int, sys::Dword>>;
    // The limit runs from the start of the phase, not of the latest attempt: three silent
    // addresses started at 0, 250 and 500 end at 30000. They get no entries of their own; this one
    // stands for all of them.
    const std::string timeout =
        "CSMTPSocket::Connect: Timeout error (current timeout = 30 seconds) while connecting.";
    struct Case {
        const char* name;
        std::vector<FakeAddress> addresses;
        bool connects;
        int kept;            // the address whose socket is held, -1 none
        Starts starts;       // address and start time of each attempt
        sys::Dword elapsed;  // fake milliseconds the phase took
        // The complete log in order, so an unexpected extra entry fails the row. An address still
        // pending when the phase ends has no entry.
        std::vector<std::string> entries;
    };
    // In the row where all fail, address 0 starts at 0 and address 1 at 250, after the stagger.
    // Address 1 fails at 250 + 100 = 350, which starts address 2 at once instead of at 500; that
    // one refuses immediately, and address 0 fails last, at 900. The entries thus come in the
    // order 1, 2, 0. In the row with the slow first address, it connects at 400, before the second
    // would at 250 + 500 = 750 and before the third is due at 500, so the third has no start.
    const Case cases[] = {
        {"first refuses at once: the second starts at once",
         {V4({192, 0, 2, 1}, Outcome::RefuseAtOnce), V4({192, 0, 2, 2}, Outcome::Connect, 20)},
         true,
         1,
         Starts{{0, 0}, {1, 0}},
         20,
         {AddressFailed("192.0.2.1")}},
        {"first refuses after 100 ms: the second starts then",
         {V4({192, 0, 2, 1}, Outcome::Refuse, 100), V4({192, 0, 2, 2}, Outcome::Connect, 20)},
         true,
         1,
         Starts{{0, 0}, {1, 100}},
         120,
         {AddressFailed("192.0.2.1")}},
        {"first silent: the second starts after 250 ms and wins",
         {V4({192, 0, 2, 1}, Outcome::Silent), V4({192, 0, 2, 2}, Outcome::Connect, 30)},
         true,
         1,
         Starts{{0, 0}, {1, 250}},
         280,
         {}},
        {"first slow but earlier: it wins and the second is closed",
         {V4({192, 0, 2, 1}, Outcome::Connect, 400), V4({192, 0, 2, 2}, Outcome::Connect, 500),
          V4({192, 0, 2, 3}, Outcome::Connect, 1)},
         true,
         0,
         Starts{{0, 0}, {1, 250}},
         400,
         {}},
        {"one of each family, IPv6 first as the resolver gives it",
         {V6Loopback(Outcome::RefuseAtOnce), V4({127, 0, 0, 1}, Outcome::Connect, 1)},
         true,
         1,
         Starts{{0, 0}, {1, 0}},
         1,
         {AddressFailed("::1")}},
        {"an unreachable IPv6 and a refusing IPv4: every address has its entry",
         {V6Loopback(Outcome::RefuseAtOnce, 0, kUnreachable),
          V4({127, 0, 0, 1}, Outcome::Refuse, 5)},
         false,
         -1,
         Starts{{0, 0}, {1, 0}},
         5,
         {AddressFailed("::1", kUnreachable), AddressFailed("127.0.0.1"), kHostEntry}},
        {"all fail, in the order they fail",
         {V4({192, 0, 2, 1}, Outcome::Refuse, 900), V4({192, 0, 2, 2}, Outcome::Refuse, 100),
          V4({192, 0, 2, 3}, Outcome::RefuseAtOnce)},
         false,
         -1,
         Starts{{0, 0}, {1, 250}, {2, 350}},
         900,
         {AddressFailed("192.0.2.2"), AddressFailed("192.0.2.3"), AddressFailed("192.0.2.1"),
          kHostEntry}},
        {"three silent: 250 ms apart, then the 30 s limit closes all",
         {V4({192, 0, 2, 1}, Outcome::Silent), V4({192, 0, 2, 2}, Outcome::Silent),
          V4({192, 0, 2, 3}, Outcome::Silent)},
         false,
         -1,
         Starts{{0, 0}, {1, 250}, {2, 500}},
         30000,
         {timeout, kHostEntry}},
        {"one refuses, one silent: the refusal's entry, then the limit's",
         {V4({192, 0, 2, 1}, Outcome::RefuseAtOnce), V4({192, 0, 2, 2}, Outcome::Silent)},
         false,
         -1,
         Starts{{0, 0}, {1, 0}},
         30000,
         {AddressFailed("192.0.2.1"), timeout, kHostEntry}},
        {"one silent address: the limit, with the one-address texts",
         {V4({192, 0, 2, 1}, Outcome::Silent)},
         false,
         -1,
         Starts{{0, 0}},
         30000,
         {timeout, kHostEntry}},
        {"one refusing address: today's texts",
         {V4({192, 0, 2, 1}, Outcome::Refuse, 3)},
         false,
         -1,
         Starts{{0, 0}},
         3,
         {"CSMTPSocket::Connect: Socket failed to connect. connect returned (" + kRefusedText +
              ").",
          kHostEntry}},
        {"a late success after 29.9 s still counts",
         {V4({192, 0, 2, 1}, Outcome::Silent), V4({192, 0, 2, 2}, Outcome::Connect, 29650)},
         true,
         1,
         Starts{{0, 0}, {1, 250}},
         29900,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPSocket socket;
        EventLogCapture log;
        FakeNetwork network(c.addresses);
        ASSERT_TRUE(socket.Create());
        EXPECT_EQ(socket.Connect(T("relay.example").c_str(), 25), c.connects);
        EXPECT_EQ(FakeNetwork::Starts(), c.starts);
        EXPECT_EQ(FakeNetwork::s_now - 7000, c.elapsed);
        EXPECT_EQ(log.Texts(), c.entries);
        // An address that failed before another served is only a warning;
        // every entry of a connect that failed is an error.
        for (const auto& e : log.Events()) EXPECT_EQ(e.type, c.connects ? 2 : 1) << e.Utf8Text();
        // Port 25 is 0x0019. Network order stores the bytes 00 19, which a little-endian machine
        // reads as 0x1900, that is 25 << 8 = 6400.
        EXPECT_EQ(FakeNetwork::s_port, 25 << 8) << "the port in network order";
        // Every attempt but the one kept is closed.
        const std::vector<int> open = FakeNetwork::Open();
        EXPECT_EQ(open, c.connects ? std::vector<int>{c.kept} : std::vector<int>{});
        // Holds after a failed connect too: the object stays created, and Connect can be called
        // again.
        EXPECT_TRUE(socket.HoldsSocket());
        // Has to come while the network still exists, so that the fake handle goes to the fake
        // closesocket and not to the system.
        socket.Close();
        EXPECT_TRUE(FakeNetwork::Open().empty());
    }
}

TEST(CSMTPSocketConnectTest, AttemptsUseTheFamilyOfTheirAddressAndAreNonBlocking) {
    // Static for the lambda below, which captures nothing. The silent IPv6 address makes the
    // stagger start the IPv4 one, so a single Connect shows both families.
    static int s_nonBlocking = 0;
    s_nonBlocking = 0;
    CSMTPSocket socket;
    FakeNetwork network({V6Loopback(Outcome::Silent), V4({127, 0, 0, 1}, Outcome::Connect, 5)});
    ScopedSystemCall counted(&sys::SystemCallTable::ioctlsocket,
                             [](sys::Socket, long command, unsigned long* argument) {
                                 if (command == sys::kFionbio && *argument != 0) ++s_nonBlocking;
                                 return 0;
                             });
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(T("relay.example").c_str(), 2525));
    ASSERT_EQ(FakeNetwork::s_sockets.size(), 2u) << "no socket but the attempts'";
    EXPECT_EQ(FakeNetwork::s_sockets[0].family, sys::kAfInet6);
    EXPECT_EQ(FakeNetwork::s_sockets[1].family, sys::kAfInet);
    // Exactly one switch per attempt: the winner is not switched again once it is connected.
    EXPECT_EQ(s_nonBlocking, 2) << "each attempt before its connect";
}

// A connection the server resets before the phase looks at it was made:
// it is kept, and its first receive fails with the reset, as after a
// blocking connect.
TEST(CSMTPSocketConnectTest, AConnectionResetAtOnceIsKeptAndItsFirstReceiveFails) {
    CSMTPSocket socket;
    EventLogCapture log;
    FakeNetwork network({V4({192, 0, 2, 1}, Outcome::Reset, 2)});
    // Reading SO_ERROR clears it, so after the phase has asked once, a later recv cannot be relied
    // on to report the reset. The socket object has to remember it and give it to the first
    // receive without calling recv.
    ScopedSystemCall noReceive(&sys::SystemCallTable::recv, [](sys::Socket, char*, int, int) {
        ADD_FAILURE() << "the reset is known without a receive";
        return sys::kSocketError;
    });
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(T("relay.example").c_str(), 25));
    EXPECT_EQ(FakeNetwork::Open(), std::vector<int>{0});
    char buffer[8];
    EXPECT_EQ(socket.ReceiveBytes(buffer, 8), -1);
    // One entry in all: Connect wrote nothing about the reset, which appears with the receive and
    // is worded as if recv had returned it.
    EXPECT_EQ(
        log.Texts(),
        (std::vector<std::string>{"CSMTPSocket::Receive: Failed to receive data from socket.  recv "
                                  "returned (" +
                                  std::to_string(sys::kErrorConnectionReset) + ")"}));
}

TEST(CSMTPSocketConnectTest, ANameThatDoesNotResolveKeepsItsEntry) {
    CSMTPSocket socket;
    EventLogCapture log;
    FakeNetwork network({});
    ASSERT_TRUE(socket.Create());
    for (const int code : {11001, 0}) {  // not found; found without an address
        // Set only now because the network's constructor puts it back to 0.
        FakeNetwork::s_lookupError = code;
        EXPECT_FALSE(socket.Connect(T("relay.example").c_str(), 25));
    }
    // The second entry has 11004 although the lookup returned 0: a list without an address is
    // reported with that code. Neither is followed by the entry with host and port, which belongs
    // to a failed connect.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"CSMTPSocket::Connect: Failed to get host "
                                        "('relay.example'). gethostbyname returned (11001).",
                                        "CSMTPSocket::Connect: Failed to get host "
                                        "('relay.example'). gethostbyname returned (11004)."}));
    EXPECT_TRUE(FakeNetwork::s_sockets.empty()) << "no attempt";
    EXPECT_TRUE(socket.HoldsSocket());
}

// What the status says of each way the phase fails: a name that does not
// exist (or has no address) and a refused TLS handshake will not change by
// themselves; a resolver that does not answer, a refused or silent server
// may.
TEST(CSMTPSocketConnectTest, EachFailureOfThePhaseHasItsStatus) {
    struct Case {
        const char* name;
        int lookupError;
        std::vector<FakeAddress> addresses;
        int code;
        std::string text;
    };
    // The error 11001 and an empty list give the same lasting 550, while 11002 and 11003 give 451.
    // In the row with two addresses the first fails at 0 ms as unreachable and the second at 5 ms
    // as refused, so the later failure sets the text. An error without words of its own is shown
    // by its number.
    const Case cases[] = {
        {"no such name", 11001, {}, 550, "550 5.4.4 Host not found: relay.example"},
        {"no address", 0, {}, 550, "550 5.4.4 Host not found: relay.example"},
        {"resolver does not answer",
         11002,
         {},
         451,
         "451 4.4.3 Host lookup for relay.example failed for now (11002)"},
        {"resolver failed",
         11003,
         {},
         451,
         "451 4.4.3 Host lookup for relay.example failed for now (11003)"},
        {"refused",
         0,
         {V4({192, 0, 2, 1}, Outcome::Refuse, 5)},
         421,
         "421 4.4.1 Connection refused"},
        {"unreachable, then refused: the last one counts",
         0,
         {V4({192, 0, 2, 1}, Outcome::RefuseAtOnce, 0, kUnreachable),
          V4({192, 0, 2, 2}, Outcome::Refuse, 5)},
         421,
         "421 4.4.1 Connection refused"},
        {"unreachable",
         0,
         {V4({192, 0, 2, 1}, Outcome::RefuseAtOnce, 0, kUnreachable)},
         421,
         "421 4.4.1 Connection failed (connect returned " + std::to_string(kUnreachable) + ")"},
        {"silent",
         0,
         {V4({192, 0, 2, 1}, Outcome::Silent)},
         421,
         "421 4.4.1 Connection timed out after 30 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPSocket socket;
        EventLogCapture log;
        FakeNetwork network(c.addresses);
        FakeNetwork::s_lookupError = c.lookupError;
        ASSERT_TRUE(socket.Create());
        // Clears what the row before left, so that the status read below can only come from this
        // Connect.
        CallStatus::Reset();
        EXPECT_FALSE(socket.Connect(T("relay.example").c_str(), 25));
        tchar text[CallStatus::kTextCapacity];
        EXPECT_EQ(CallStatus::Read(text, CallStatus::kTextCapacity), c.code);
        EXPECT_EQ(test::Utf8(text), c.text);
    }
    // A phase that connects records nothing, though an address failed first.
    CSMTPSocket socket;
    EventLogCapture log;
    FakeNetwork network(
        {V4({192, 0, 2, 1}, Outcome::RefuseAtOnce), V4({192, 0, 2, 2}, Outcome::Connect, 20)});
    ASSERT_TRUE(socket.Create());
    CallStatus::Reset();
    EXPECT_TRUE(socket.Connect(T("relay.example").c_str(), 25));
    // The first address's refusal goes to the log as a warning but must leave no status, as the
    // call as a whole succeeded.
    EXPECT_FALSE(CallStatus::Decided());
}

TEST(CSMTPSocketConnectTest, AFailedWaitOrNonBlockingSwitchEndsThePhase) {
    CSMTPSocket socket;
    // A silent address keeps the phase waiting, so select is sure to be called.
    FakeNetwork network({V4({192, 0, 2, 1}, Outcome::Silent)});
    ASSERT_TRUE(socket.Create());
    {
        EventLogCapture log;
        ScopedSystemCall failSelect(
            &sys::SystemCallTable::select,
            [](int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*) {
                // The network's WSAGetLastError returns this value, which is where the number in
                // the entry comes from.
                FakeNetwork::s_lastError = 10022;
                return sys::kSocketError;
            });
        EXPECT_FALSE(socket.Connect(T("relay.example").c_str(), 25));
        EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                                   "CSMTPSocket::Connect: Failed to wait for the connection.  "
                                   "select returned (10022).",
                                   kHostEntry}));
    }
    {
        EventLogCapture log;
        // The switch is made after the socket exists and before its connect, so the phase has a
        // socket to close although no attempt was started.
        ScopedSystemCall failSwitch(&sys::SystemCallTable::ioctlsocket,
                                    [](sys::Socket, long, unsigned long*) {
                                        FakeNetwork::s_lastError = 10038;
                                        return sys::kSocketError;
                                    });
        EXPECT_FALSE(socket.Connect(T("relay.example").c_str(), 25));
        EXPECT_EQ(log.Texts(),
                  (std::vector<std::string>{"CSMTPSocket::Connect: Failed to make the socket "
                                            "non-blocking.  ioctlsocket returned (10038).",
                                            kHostEntry}));
    }
    // Covers both blocks, as the network and its records outlive them.
    EXPECT_TRUE(FakeNetwork::Open().empty()) << "no socket is left";
}

}  // namespace
}  // namespace quor
