/* Private memory of a process that loads a DLL, makes one call and frees it
 * again, over and over (Windows, or Wine):
 *
 *   load_cycles.exe quor  LIBRARY.dll SERVER CYCLES   QuorSendMail once per cycle
 *   load_cycles.exe quor_u LIBRARY.dll SERVER CYCLES  the same for the 16-bit build
 *   load_cycles.exe log   LIBRARY.dll SERVER CYCLES   the same with the success entry
 *   load_cycles.exe refused LIBRARY.dll SERVER CYCLES a call that fails with -9 (SERVER
 *                                                     refuses), with its chain of entries
 *   load_cycles.exe load  LIBRARY.dll SERVER CYCLES   load and free only
 *   load_cycles.exe probe PROBE.dll   SERVER CYCLES   ProbeConnect (probe_socket.c) once,
 *                                                     the control: no code of the library
 *
 * SERVER is "a.b.c.d:port". Ten cycles run first to warm up; then the
 * private bytes (GetProcessMemoryInfo's PrivateUsage) before and after
 * CYCLES more, and the growth per cycle in KiB, go to standard output, with
 * the same for the committed private memory that VirtualQuery finds (which
 * also counts pages committed but never touched).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <psapi.h>

#include "quor_smtp.h"

typedef int32_t(QUOR_SMTP_CALL* WideSendMail)(const wchar_t*, const wchar_t*, const wchar_t*,
                                             const wchar_t*, const wchar_t*, const wchar_t*,
                                             const wchar_t*, const wchar_t*, const wchar_t*,
                                             QuorBool, QuorBool);
typedef int(__stdcall* ProbeFn)(const char* address, unsigned short port);

/* The private bytes: PrivateUsage, which Wine leaves 0, else PagefileUsage
 * (under Wine: the process's resident anonymous pages and swap). */
static SIZE_T PrivateBytes(void) {
    PROCESS_MEMORY_COUNTERS_EX counters;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&counters,
                              sizeof counters))
        return 0;
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

/* Committed private memory by a walk over the address space, pages touched
 * or not. */
static SIZE_T CommittedPrivate(void) {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* at = NULL; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        const char* next = (const char*)region.BaseAddress + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

static int Cycle(const char* mode, const char* library, const char* server, const char* address,
                 unsigned short port) {
    HMODULE module = LoadLibraryA(library);
    if (!module) {
        fprintf(stderr, "cannot load %s: %lu\n", library, (unsigned long)GetLastError());
        return 1;
    }
    int failed = 0;
    if (strcmp(mode, "quor") == 0 || strcmp(mode, "log") == 0) {
        QuorSendMailFn send = (QuorSendMailFn)(void*)GetProcAddress(module, "QuorSendMail");
        failed = !send || send(server, "ann@a.test", "bo@b.test", "cycle", "One cycle.", NULL, NULL,
                               NULL, NULL, 0, strcmp(mode, "log") == 0) != 0;
    } else if (strcmp(mode, "refused") == 0) {
        QuorSendMailFn send = (QuorSendMailFn)(void*)GetProcAddress(module, "QuorSendMail");
        failed = !send || send(server, "ann@a.test", "bo@b.test", "cycle", "One cycle.", NULL, NULL,
                               NULL, NULL, 0, 0) != QUOR_SMTP_E_CONNECT;
    } else if (strcmp(mode, "quor_u") == 0) {
        wchar_t wide[64];
        MultiByteToWideChar(CP_ACP, 0, server, -1, wide, 64);
        WideSendMail send = (WideSendMail)(void*)GetProcAddress(module, "QuorSendMail");
        failed = !send || send(wide, L"ann@a.test", L"bo@b.test", L"cycle", L"One cycle.", NULL,
                               NULL, NULL, NULL, 0, 0) != 0;
    } else if (strcmp(mode, "probe") == 0) {
        ProbeFn probe = (ProbeFn)(void*)GetProcAddress(module, "ProbeConnect");
        failed = !probe || probe(address, port) != 0;
    }
    FreeLibrary(module);
    if (failed) fprintf(stderr, "the call failed\n");
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: load_cycles quor|quor_u|log|refused|load|probe LIBRARY.dll SERVER CYCLES\n");
        return 2;
    }
    const char* mode = argv[1];
    char address[64];
    snprintf(address, sizeof address, "%s", argv[3]);
    char* colon = strchr(address, ':');
    unsigned short port = colon ? (unsigned short)atoi(colon + 1) : 25;
    if (colon) *colon = 0;
    const int cycles = atoi(argv[4]);
    for (int i = 0; i < 10; ++i)
        if (Cycle(mode, argv[2], argv[3], address, port)) return 1;
    const DWORD tlsBefore = TlsAlloc();
    TlsFree(tlsBefore);
    const SIZE_T before = PrivateBytes(), committedBefore = CommittedPrivate();
    for (int i = 0; i < cycles; ++i)
        if (Cycle(mode, argv[2], argv[3], address, port)) return 1;
    const SIZE_T after = PrivateBytes(), committedAfter = CommittedPrivate();
    /* A TLS index the cycles left allocated shows as a higher free one. */
    const DWORD tlsAfter = TlsAlloc();
    TlsFree(tlsAfter);
    printf("%s %s: %d cycles, private %lu -> %lu KiB, %.2f KiB per cycle; "
           "committed private %.2f KiB per cycle; TLS indexes %.2f per cycle\n",
           mode, argv[2], cycles, (unsigned long)(before / 1024), (unsigned long)(after / 1024),
           ((double)after - (double)before) / 1024.0 / cycles,
           ((double)committedAfter - (double)committedBefore) / 1024.0 / cycles,
           ((double)tlsAfter - (double)tlsBefore) / cycles);
    return 0;
}
