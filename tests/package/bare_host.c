/* A Windows host as an MSVC-ABI toolchain builds it with no C runtime: a bare
 * entry point that calls QuorSendMail once through the zip's .lib and checks
 * that the stack pointer is where it was before the call (the header's
 * calling convention is the DLL's). Built by tests/package/test_packages.py
 * with clang and lld-link, with the server and the text build as defines:
 *
 *   -DQUOR_TEST_SERVER="\"127.0.0.1:PORT\""  [-DQUOR_SMTP_WIDE=1]
 *   [-DQUOR_TEST_WRONG_CONVENTION]  calls through a pointer typed __cdecl,
 *                                   which the check must catch on x86
 *
 * The exit code is QuorSendMail's result negated (0 for a sent mail) when
 * the stack is balanced, and 100 plus the stack pointer's drift in 4-byte
 * slots otherwise (111: the 11 argument slots were popped by a callee the
 * caller thought would leave them).
 */
#include "quor_smtp.h"

#if QUOR_SMTP_WIDE
#define WIDEN(text) L##text
#define T(text) WIDEN(text)
#else
#define T(text) text
#endif

#if defined(_M_IX86)
#define READ_STACK_POINTER(into) __asm__ volatile("movl %%esp, %0" : "=r"(into))
/* Undoes a drift, so that the epilogue (which addresses from the stack
 * pointer) pops what it pushed. */
#define RESET_STACK_POINTER(to) __asm__ volatile("movl %0, %%esp" : : "r"(to))
#else
#define READ_STACK_POINTER(into) __asm__ volatile("movq %%rsp, %0" : "=r"(into))
#endif

typedef int32_t(__cdecl* CdeclSendMail)(const QuorChar*, const QuorChar*, const QuorChar*,
                                        const QuorChar*, const QuorChar*, const QuorChar*,
                                        const QuorChar*, const QuorChar*, const QuorChar*,
                                        QuorBool, QuorBool);

int start(void) {
    uintptr_t before, after;
    int32_t result;
#ifdef QUOR_TEST_WRONG_CONVENTION
    CdeclSendMail wrong = (CdeclSendMail)(void*)&QuorSendMail;
    READ_STACK_POINTER(before);
    result = wrong(T(QUOR_TEST_SERVER), T("Ann <ann@a.test>"), T("bo@b.test"),
                   T("from the MSVC-ABI host, wrong convention"), T("Linked by lld-link."), 0, 0,
                   0, 0, 0, 0);
    READ_STACK_POINTER(after);
#ifdef RESET_STACK_POINTER
    RESET_STACK_POINTER(before);
#endif
#else
    READ_STACK_POINTER(before);
    result = QuorSendMail(T(QUOR_TEST_SERVER), T("Ann <ann@a.test>"), T("bo@b.test"),
                          T("from the MSVC-ABI host"), T("Linked by lld-link."), 0, 0, 0, 0, 0,
                          0);
    READ_STACK_POINTER(after);
#endif
    if (after != before) return 100 + (int)((intptr_t)(after - before) / 4);
    return -result;
}
