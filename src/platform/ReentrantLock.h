// A re-entrant lock: a Win32 critical section (a recursive mutex elsewhere),
// entered and left through the system-call table.
#pragma once

#include "platform/SystemCalls.h"

namespace quor {

class ReentrantLock {
public:
    ReentrantLock();
    ~ReentrantLock();
    ReentrantLock(const ReentrantLock&) = delete;
    ReentrantLock& operator=(const ReentrantLock&) = delete;

    void Enter();
    void Leave();

    // Holds the section for one scope.
    class Guard {
    public:
        explicit Guard(ReentrantLock& section) : section_(section) { section_.Enter(); }
        ~Guard() { section_.Leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ReentrantLock& section_;
    };

private:
    sys::CriticalSection section_;
};

}  // namespace quor
