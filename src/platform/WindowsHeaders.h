// <windows.h> with Windows Sockets 2 (ws2_32: getaddrinfo and the IPv6
// socket address; before windows.h, which would bring in the older
// winsock.h), for the Windows sources of src/platform and for tests. The
// system's A/W macros that share their names with entries of the system-call
// table are undone, so that the table has the same member names in every
// source, whichever header came first.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#undef CreateFile
#undef DeleteFile
#undef GetEnvironmentVariable
#undef GetTempFileName
#undef GetTempPath
#undef RegisterEventSource
#undef ReportEvent
