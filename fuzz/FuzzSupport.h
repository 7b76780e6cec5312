// Shared by the fuzz targets: a check that aborts with a message, which
// libFuzzer reports as a crash together with the input. FuzzSupport.cpp,
// linked into every target, silences the library's event log before the
// first input (the targets make millions of failing calls that would
// otherwise all be reported).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quor::fuzz {

#define QUOR_FUZZ_CHECK(condition)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace quor::fuzz
