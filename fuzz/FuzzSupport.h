// Shared by the fuzz targets: the library's event log silenced (the targets
// make millions of failing calls that would otherwise all be reported), and
// a check that aborts with a message, which libFuzzer reports as a crash
// together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/SystemCalls.h"

namespace quor::fuzz {

inline void SilenceEventLog() {
    auto& calls = sys::SystemCalls();
    calls.RegisterEventSource = [](const tchar*, const tchar*) -> sys::Handle {
        static int source;
        return &source;
    };
    calls.ReportEvent = [](sys::Handle, sys::Word, sys::Word, sys::Dword, void*, sys::Word,
                           sys::Dword, const tchar**, void*) { return true; };
    calls.DeregisterEventSource = [](sys::Handle) { return true; };
}

#define QUOR_FUZZ_CHECK(condition)                                                   \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,    \
                         #condition);                                                \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

}  // namespace quor::fuzz
