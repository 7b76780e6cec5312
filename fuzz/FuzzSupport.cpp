// Linked into every fuzz target: before the first input, the library's event
// log goes nowhere.
#include "FuzzSupport.h"

#include "platform/SystemCalls.h"

using namespace quor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto& calls = sys::SystemCalls();
    calls.RegisterEventSource = [](const tchar*, const tchar*) -> sys::Handle {
        static int source;
        return &source;
    };
    calls.ReportEvent = [](sys::Handle, sys::Word, sys::Word, sys::Dword, void*, sys::Word,
                           sys::Dword, const tchar**, void*) { return true; };
    calls.DeregisterEventSource = [](sys::Handle) { return true; };
    return 0;
}
