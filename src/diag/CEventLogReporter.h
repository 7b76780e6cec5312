// The process-wide event-log reporter: formats a text and writes it as one
// entry under the event source "QUOR_SMTP".
#pragma once

#include <cstdint>

#include "platform/ReentrantLock.h"
#include "platform/SystemCalls.h"
#include "text/Text.h"

namespace quor {

// Severities used by the library.
inline constexpr int kSeveritySuccess = 0;
inline constexpr int kSeverityInformation = 1;
inline constexpr int kSeverityWarning = 2;
inline constexpr int kSeverityError = 3;

// The longest entry text, in units of the build's character type; longer
// texts are cut.
inline constexpr int kEventTextCapacity = 2048;

// Formats `format` (printf style: %s takes a text of the build's character
// type, %d an int, %u an unsigned) into a fixed buffer and writes one entry.
// Never fails in the caller's eyes.
void ReportToEventLog(int severity, int32_t eventId, const tchar* format, ...)
    QT_PRINTF_FORMAT(3, 4);

// Writes `text` as it stands as an error entry with event id 0: the form of
// most of the library's failure entries.
inline void ReportError(const tchar* text) { ReportToEventLog(kSeverityError, 0, QT("%s"), text); }

class CEventLogReporter {
public:
    CEventLogReporter();
    virtual ~CEventLogReporter();
    CEventLogReporter(const CEventLogReporter&) = delete;
    CEventLogReporter& operator=(const CEventLogReporter&) = delete;

    // The library's one instance (defined with the other singletons in
    // entry/LibraryInstances.cpp, so that it is built first and destroyed last).
    static CEventLogReporter& Instance();

    // The event-source handle, registering the source on first use; null when
    // registration is refused (the next call tries again).
    sys::Handle AcquireEventSource();

    // Deregisters the event source if it is registered; the next report
    // registers it again. The destructor ends with it; tests use it to drop a
    // handle that came from a replaced RegisterEventSource.
    void ReleaseEventSource();

    // Writes one already formatted entry; a null text is written as empty.
    void WriteEvent(int severity, int32_t eventId, const tchar* text);

    // The event type written for a severity.
    static sys::Word EventTypeFor(int severity);

private:
    static CEventLogReporter s_instance;

    sys::Handle eventSource_ = nullptr;
    ReentrantLock lock_;
};

}  // namespace quor
