#include "diag/CEventLogReporter.h"

#include <cstdarg>

#include "diag/TextFormatter.h"

namespace quor {
namespace {

constexpr tchar kEventSourceName[] = QT("QUOR_SMTP");

}  // namespace

void ReportToEventLog(int severity, int32_t eventId, const tchar* format, ...) {
    // Formatted outside the lock, into a buffer of this call.
    tchar text[kEventTextCapacity];
    TextFormatter formatter(text, kEventTextCapacity);
    va_list args;
    va_start(args, format);
    formatter.Format(format, args);
    va_end(args);
    CEventLogReporter::Instance().WriteEvent(severity, eventId, text);
}

CEventLogReporter::CEventLogReporter() = default;

CEventLogReporter::~CEventLogReporter() {
    ReleaseEventSource();
    // lock_ is deleted by its own destructor, after this body.
}

CEventLogReporter& CEventLogReporter::Instance() { return s_instance; }

sys::Handle CEventLogReporter::AcquireEventSource() {
    ReentrantLock::Guard guard(lock_);
    if (!eventSource_) {
        // A refused registration leaves the handle null; the next report tries again.
        eventSource_ = sys::SystemCalls().RegisterEventSource(nullptr, kEventSourceName);
    }
    return eventSource_;
}

void CEventLogReporter::ReleaseEventSource() {
    ReentrantLock::Guard guard(lock_);
    if (eventSource_) {
        sys::SystemCalls().DeregisterEventSource(eventSource_);
        eventSource_ = nullptr;
    }
}

void CEventLogReporter::WriteEvent(int severity, int32_t eventId, const tchar* text) {
    // Held from acquiring the source until the entry is written, so that
    // entries never interleave and the source is registered once.
    ReentrantLock::Guard guard(lock_);
    const sys::Handle source = AcquireEventSource();
    if (!source) return;  // registration refused: the entry is dropped
    const tchar* strings[1] = {text ? text : QT("")};
    // The id is handed on unchanged, as its 32-bit pattern. Failure is ignored.
    sys::SystemCalls().ReportEvent(source, EventTypeFor(severity), 0,
                                   static_cast<sys::Dword>(eventId), nullptr, 1, 0, strings,
                                   nullptr);
}

sys::Word CEventLogReporter::EventTypeFor(int severity) {
    switch (severity) {
        case kSeveritySuccess: return sys::kEventSuccess;
        case kSeverityInformation: return sys::kEventInformation;
        case kSeverityWarning: return sys::kEventWarning;
        default: return sys::kEventError;  // 3, and every other value
    }
}

}  // namespace quor
