// The table's socket library: its start-up, and name lookups from many
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"

namespace quor::test {
namespace {

TEST(SystemCallsSocketLibraryTest, SocketLibraryStartupReportsVersionOnePointOne) {
    auto& calls = sys::SystemCalls();
    sys::WsaData data{};
    ASSERT_EQ(calls.WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(calls.WSACleanup(), 0);
}

// Each thread has its own result, as with Winsock, so that concurrent lookups
// do not overwrite each other (ThreadSanitizer watches the copies).
TEST(SystemCallsSocketLibraryTest, NameLookupLocalhostFromManyThreadsGivesEachThreadItsOwnResult) {
    SocketLibrary library;
    auto& calls = sys::SystemCalls();
    const uint32_t loopback = calls.inet_addr("127.0.0.1");
    constexpr int kThreads = 16, kRounds = 50;
    std::atomic<int> failures{0};
    std::vector<sys::HostEnt*> results(kThreads);
    // Not std::latch: GCC 12's libstdc++ for Windows has no futex and waits
    // on a pool of condition variables, which now and then misses the last
    // arrival (under Wine about one run in 200 hung with one thread left in
    // std::latch::wait).
    std::mutex lock;
    std::condition_variable arrived;
    int running = kThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                sys::HostEnt* host = calls.gethostbyname("localhost");
                if (!host) {
                    ++failures;
                    continue;
                }
                std::this_thread::yield();  // other threads look up meanwhile
                uint32_t first = 0;
                if (host->h_addr_list[0]) std::memcpy(&first, host->h_addr_list[0], 4);
                if (host->h_addrtype != sys::kAfInet || host->h_length != 4 ||
                    (first & 0xFF) != (loopback & 0xFF) || !host->h_name)
                    ++failures;
                results[static_cast<size_t>(t)] = host;
            }
            std::unique_lock<std::mutex> held(lock);  // keep every thread's result alive
            if (--running == 0) arrived.notify_all();
            arrived.wait(held, [&] { return running == 0; });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(std::set<sys::HostEnt*>(results.begin(), results.end()).size(),
              static_cast<size_t>(kThreads));
}

TEST(SystemCallsSocketLibraryTest, NameLookupUnknownNameGivesNullAndAnError) {
    SocketLibrary library;
    auto& calls = sys::SystemCalls();
    EXPECT_EQ(calls.gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_NE(calls.WSAGetLastError(), 0);
}

TEST(SystemCallsSocketLibraryTest, NameLookupLocalHostNameIsNotEmpty) {
    SocketLibrary library;
    char name[256] = {};
    ASSERT_EQ(sys::SystemCalls().gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
}

}  // namespace
}  // namespace quor::test
