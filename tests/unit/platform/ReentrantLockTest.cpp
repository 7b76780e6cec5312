// The reentrant lock over the table's critical sections.
#include "platform/ReentrantLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quor::test {
namespace {

TEST(ReentrantLockTest, IsReentrantAndExcludesOtherThreads) {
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

}  // namespace
}  // namespace quor::test
