// <windows.h> (with winsock.h, Windows Sockets 1.1) for the Windows sources
// of src/platform and for tests. The system's A/W macros that share their
// names with entries of the system-call table are undone, so that the table
// has the same member names in every source, whichever header came first.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateFile
#undef DeleteFile
#undef GetEnvironmentVariable
#undef GetTempFileName
#undef GetTempPath
#undef RegisterEventSource
#undef ReportEvent
