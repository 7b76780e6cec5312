#include "EventLogCapture.h"

#include <mutex>

#include "ReportRecord.h"
#include "TestText.h"
#include "diag/CEventLogReporter.h"

namespace quor::test {
namespace {

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;
int g_fakeSource;

sys::Handle FakeRegister(const tchar*, const tchar*) { return &g_fakeSource; }

bool FakeReport(sys::Handle, sys::Word type, sys::Word, sys::Dword eventId, void*,
                sys::Word numStrings, sys::Dword, const tchar** strings, void*) {
    CapturedEvent event{type, static_cast<int32_t>(eventId), tstring()};
    if (numStrings > 0 && strings && strings[0]) event.text = strings[0];
    std::lock_guard<std::mutex> lock(g_mutex);
    record::EntryText(event.Utf8Text());
    g_events.push_back(std::move(event));
    return true;
}

// The fake handle is not the platform's to close; a real one (registered
// before the capture began) is.
bool FakeDeregister(sys::Handle source) {
    if (source == &g_fakeSource) return true;
    return sys::DefaultSystemCalls().DeregisterEventSource(source);
}

}  // namespace

std::string CapturedEvent::Utf8Text() const { return Utf8(text); }

EventLogCapture::EventLogCapture()
    : register_(&sys::SystemCallTable::RegisterEventSource, &FakeRegister),
      report_(&sys::SystemCallTable::ReportEvent, &FakeReport),
      deregister_(&sys::SystemCallTable::DeregisterEventSource, &FakeDeregister) {
    // The library's reporter keeps its handle; start and end with none, so
    // that the fake handle never reaches the platform's ReportEvent.
    CEventLogReporter::Instance().ReleaseEventSource();
    Clear();
}

EventLogCapture::~EventLogCapture() { CEventLogReporter::Instance().ReleaseEventSource(); }

std::vector<CapturedEvent> EventLogCapture::Events() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

std::vector<std::string> EventLogCapture::Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Events()) texts.push_back(e.Utf8Text());
    return texts;
}

void EventLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

sys::Handle EventLogCapture::FakeHandle() { return &g_fakeSource; }

}  // namespace quor::test
