// The DLL's entry routine. The library's singletons are static objects: the
// runtime constructs them at load and destroys them at unload, after this
// routine. What the C++ runtime linked into the DLL allocates for itself is
// released here when the host frees the library, so that a host that loads
// and frees it again and again does not lose memory on each round.
#include <windows.h>

#include "platform/win/ThreadBlocks.h"

namespace __gnu_cxx {
// libstdc++'s emergency pool for exceptions thrown when memory runs out
// (about 71 KiB on x64, 19 KiB on x86) is allocated when the DLL is loaded
// and is otherwise never freed; this frees it (it is what valgrind calls at
// exit). Declared in no public header.
void __freeres();
}  // namespace __gnu_cxx

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using quor::sys::ThreadBlocks;
    if (reason == DLL_PROCESS_ATTACH) ThreadBlocks::Attach();
    if (reason == DLL_THREAD_DETACH) ThreadBlocks::ThreadEnds();
    // reserved is null on FreeLibrary; at process exit everything goes anyway,
    // and other threads may still be running into the runtime.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        ThreadBlocks::Detach();
        __gnu_cxx::__freeres();
    }
    return TRUE;
}
