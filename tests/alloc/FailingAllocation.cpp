// The replacement global operator new/delete of the programs that use
// FailingArrayAllocation. Every form is replaced, so that allocation and
// release always pair malloc with free (also under AddressSanitizer).
#include "FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_failBytes = 0;  // 0: nothing fails
thread_local int t_refused = 0;

void* Allocate(std::size_t size) { return std::malloc(size ? size : 1); }
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (t_failBytes != 0 && size == t_failBytes) {
        ++t_refused;
        return nullptr;
    }
    return Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quor::test {

FailingArrayAllocation::FailingArrayAllocation(std::size_t bytes) {
    t_failBytes = bytes;
    t_refused = 0;
}
FailingArrayAllocation::~FailingArrayAllocation() { t_failBytes = 0; }
int FailingArrayAllocation::Refused() const { return t_refused; }

}  // namespace quor::test
