// The blocks of the table's ThreadBlock entry on Windows. mingw-w64's
// thread_local goes through emulated TLS, which allocates per thread and
// holds a key that outlives FreeLibrary; these blocks are the Win32 TLS API's
// instead, and DllMain gives everything back.
#pragma once

namespace quor::sys {

class ThreadBlocks {
public:
    // The calling thread's block, allocated zeroed on its first use; null
    // when the heap or the TLS index failed.
    static void* ThisThread();
    // DLL_PROCESS_ATTACH: takes the TLS index.
    static void Attach();
    // DLL_THREAD_DETACH: frees the ending thread's block.
    static void ThreadEnds();
    // DLL_PROCESS_DETACH on FreeLibrary: frees every block and the index.
    static void Detach();
};

}  // namespace quor::sys
