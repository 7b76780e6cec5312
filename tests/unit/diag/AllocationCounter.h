// Counts the allocations that the current thread makes through operator new
// while counting is on (the test program replaces the global operator new).
#pragma once

namespace quor::test {

void StartCountingAllocations();
// Stops counting and returns the number counted since the start.
int StopCountingAllocations();

// Suspends counting on this thread for its lifetime (for a fake's own
// bookkeeping inside a counted call).
class AllocationCountPause {
public:
    AllocationCountPause();
    ~AllocationCountPause();
    AllocationCountPause(const AllocationCountPause&) = delete;
    AllocationCountPause& operator=(const AllocationCountPause&) = delete;

private:
    bool wasCounting_;
};

}  // namespace quor::test
