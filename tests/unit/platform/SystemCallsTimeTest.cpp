// The table's time calls: the tick count and Sleep, and the local time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "platform/SystemCalls.h"

namespace quor::test {
namespace {

TEST(SystemCallsTimeTest, TickCountSleepWaitsAndTheTickCountMeasuresMilliseconds) {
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

TEST(SystemCallsTimeTest, LocalTimeBreaksDownTheCurrentTime) {
    auto& calls = sys::SystemCalls();
    const std::time_t now = calls.time(nullptr);
    std::tm parts{};
    ASSERT_TRUE(calls.localtime(&now, &parts));
    EXPECT_GE(parts.tm_year, 120);  // 2020 or later
    EXPECT_GE(parts.tm_mday, 1);
}

}  // namespace
}  // namespace quor::test
