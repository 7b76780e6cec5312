// The replacement global operator new/delete of the diag test programs.
// Kept in a translation unit of its own so that no caller sees the pair
// inlined.
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quor::test {

void StartCountingAllocations() {
    t_allocations = 0;
    t_counting = true;
}

int StopCountingAllocations() {
    t_counting = false;
    return t_allocations;
}

AllocationCountPause::AllocationCountPause() : wasCounting_(t_counting) { t_counting = false; }
AllocationCountPause::~AllocationCountPause() { t_counting = wasCounting_; }

}  // namespace quor::test
