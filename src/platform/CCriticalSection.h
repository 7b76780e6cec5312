// A re-entrant lock: a Win32 critical section (a recursive mutex elsewhere),
// entered and left through the system-call table.
#pragma once

#include "platform/SystemCalls.h"

namespace quor {

class CCriticalSection {
public:
    CCriticalSection();
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter();
    void Leave();

    // Holds the section for one scope.
    class Guard {
    public:
        explicit Guard(CCriticalSection& section) : section_(section) { section_.Enter(); }
        ~Guard() { section_.Leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CCriticalSection& section_;
    };

private:
    sys::CriticalSection section_;
};

}  // namespace quor
