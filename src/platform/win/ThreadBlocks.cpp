#include "platform/win/ThreadBlocks.h"

#include "platform/WindowsHeaders.h"

#include <atomic>
#include <cstddef>

#include "platform/SystemCalls.h"

namespace quor::sys {
namespace {

// One thread's block, in the list of all of them so that Detach can free
// the blocks of threads that are still running.
struct Block {
    Block* previous;
    Block* next;
    alignas(std::max_align_t) unsigned char bytes[kThreadBlockSize];
};

std::atomic<DWORD> s_index{TLS_OUT_OF_INDEXES};
// A slim lock needs neither set-up nor clean-up: nothing is left at unload.
SRWLOCK s_lock = SRWLOCK_INIT;
Block* s_blocks = nullptr;

// The TLS index, taken at load (DllMain) or, in a program that links the
// library's objects directly, at the first use.
DWORD Index() {
    DWORD index = s_index.load();
    if (index != TLS_OUT_OF_INDEXES) return index;
    const DWORD fresh = ::TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) return fresh;
    if (!s_index.compare_exchange_strong(index, fresh)) {
        ::TlsFree(fresh);  // another thread was first
        return index;
    }
    return fresh;
}

void Unlink(Block* block) {
    if (block->previous)
        block->previous->next = block->next;
    else
        s_blocks = block->next;
    if (block->next) block->next->previous = block->previous;
}

}  // namespace

void* ThreadBlocks::ThisThread() {
    const DWORD index = Index();
    if (index == TLS_OUT_OF_INDEXES) return nullptr;
    if (auto* held = static_cast<Block*>(::TlsGetValue(index))) return held->bytes;
    auto* block =
        static_cast<Block*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Block)));
    if (!block) return nullptr;
    if (!::TlsSetValue(index, block)) {
        ::HeapFree(::GetProcessHeap(), 0, block);
        return nullptr;
    }
    ::AcquireSRWLockExclusive(&s_lock);
    block->next = s_blocks;
    if (s_blocks) s_blocks->previous = block;
    s_blocks = block;
    ::ReleaseSRWLockExclusive(&s_lock);
    return block->bytes;
}

void ThreadBlocks::Attach() { Index(); }

void ThreadBlocks::ThreadEnds() {
    const DWORD index = s_index.load();
    if (index == TLS_OUT_OF_INDEXES) return;
    auto* block = static_cast<Block*>(::TlsGetValue(index));
    if (!block) return;
    ::TlsSetValue(index, nullptr);
    ::AcquireSRWLockExclusive(&s_lock);
    Unlink(block);
    ::ReleaseSRWLockExclusive(&s_lock);
    ::HeapFree(::GetProcessHeap(), 0, block);
}

void ThreadBlocks::Detach() {
    const DWORD index = s_index.exchange(TLS_OUT_OF_INDEXES);
    if (index == TLS_OUT_OF_INDEXES) return;
    ::AcquireSRWLockExclusive(&s_lock);
    while (s_blocks) {
        Block* block = s_blocks;
        Unlink(block);
        ::HeapFree(::GetProcessHeap(), 0, block);
    }
    ::ReleaseSRWLockExclusive(&s_lock);
    ::TlsFree(index);
}

}  // namespace quor::sys
