// The CPU time the calling thread has used, for tests that check that a wait
// does not burn the processor.
#pragma once

#include <chrono>

#ifdef _WIN32
#include "platform/WindowsHeaders.h"
#else
#include <time.h>
#endif

namespace quor::test {

inline std::chrono::microseconds ThreadCpuTime() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::microseconds(static_cast<long long>(now.tv_sec) * 1000000 +
                                     now.tv_nsec / 1000);
#endif
}

}  // namespace quor::test
