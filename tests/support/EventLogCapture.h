// Captures the event-log entries the library writes, by replacing the
// RegisterEventSource, ReportEvent and DeregisterEventSource entries of the
// system-call table. One capture at a time; entries from every thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ScopedSystemCall.h"
#include "text/Text.h"

namespace quor::test {

struct CapturedEvent {
    sys::Word type;  // 0 success, 1 error, 2 warning, 4 information
    int32_t eventId;
    tstring text;
    std::string Utf8Text() const;
};

class EventLogCapture {
public:
    EventLogCapture();
    ~EventLogCapture();
    EventLogCapture(const EventLogCapture&) = delete;
    EventLogCapture& operator=(const EventLogCapture&) = delete;

    std::vector<CapturedEvent> Events() const;
    // The texts (as UTF-8) of the entries so far, in order.
    std::vector<std::string> Texts() const;
    void Clear();

    // The handle the replacement RegisterEventSource hands out.
    static sys::Handle FakeHandle();

private:
    ScopedSystemCall<sys::Handle(const tchar*, const tchar*)> register_;
    ScopedSystemCall<bool(sys::Handle, sys::Word, sys::Word, sys::Dword, void*, sys::Word,
                          sys::Dword, const tchar**, void*)>
        report_;
    ScopedSystemCall<bool(sys::Handle)> deregister_;
};

}  // namespace quor::test
