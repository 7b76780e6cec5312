// Critical sections, the tick count and Sleep through the table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ReentrantLock.h"
#include "platform/SystemCalls.h"

namespace quor::test {
namespace {

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
    ReentrantLock section;
    long counter = 0;  // guarded by section; ThreadSanitizer checks the exclusion
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ReentrantLock::Guard outer(section);
                ReentrantLock::Guard inner(section);  // the same thread again
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(TickCount, SleepWaitsAndTheTickCountMeasuresMilliseconds) {
    auto& calls = sys::SystemCalls();
    const sys::Dword start = calls.GetTickCount();
    const auto wallStart = std::chrono::steady_clock::now();
    calls.Sleep(200);
    const sys::Dword ticks = calls.GetTickCount() - start;  // unsigned: survives a wrap
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_GE(wall, std::chrono::milliseconds(195));
    EXPECT_GE(ticks, 180u);  // Windows ticks in steps of about 16 ms
    EXPECT_LT(ticks, 1500u);
}

TEST(LocalTime, BreaksDownTheCurrentTime) {
    auto& calls = sys::SystemCalls();
    const std::time_t now = calls.time(nullptr);
    std::tm parts{};
    ASSERT_TRUE(calls.localtime(&now, &parts));
    EXPECT_GE(parts.tm_year, 120);  // 2020 or later
    EXPECT_GE(parts.tm_mday, 1);
}

}  // namespace
}  // namespace quor::test
