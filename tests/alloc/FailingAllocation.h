// Makes chosen non-throwing array allocations fail, for the code paths that
// handle `new (std::nothrow) T[n]` returning null. The test programs that
// use it link FailingAllocation.cpp, which replaces the global operator new
// and delete (all on malloc and free).
#pragma once

#include <cstddef>

namespace quor::test {

// While it lives, every `new (std::nothrow) T[n]` of exactly `bytes` bytes on
// this thread returns null.
class FailingArrayAllocation {
public:
    explicit FailingArrayAllocation(std::size_t bytes);
    ~FailingArrayAllocation();
    FailingArrayAllocation(const FailingArrayAllocation&) = delete;
    FailingArrayAllocation& operator=(const FailingArrayAllocation&) = delete;

    // How many allocations were refused so far.
    int Refused() const;
};

}  // namespace quor::test
