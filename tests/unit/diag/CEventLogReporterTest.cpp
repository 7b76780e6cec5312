// The event-log reporter: what reaches ReportEvent, registration and its
// retry, the cut at 2047 units, concurrency, and no allocation per report.
#include "diag/CEventLogReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::EventLogCapture;
using test::ScopedSystemCall;
using test::T;
using test::Utf8;

// A scriptable event log: RegisterEventSource refuses the first
// `s_refusals` calls; every call of the three functions is recorded with all
// its arguments.
struct FakeEventLog {
    // One recorded ReportEvent call. `stringPresent` tells a missing string from an empty one,
    // since both leave `text` empty.
    struct Report {
        sys::Handle source;
        sys::Word type;
        sys::Word category;
        sys::Dword eventId;
        void* userSid;
        sys::Word numStrings;
        sys::Dword dataSize;
        bool stringPresent;
        tstring text;
        void* rawData;
    };
    // Its address, not its value, is the fake source handle, so Deregister can tell this source
    // from a real one.
    static inline int s_handle;
    // Guards the counters and lists that the fake functions change; the test with threads reads
    // them after joining.
    static inline std::mutex s_mutex;
    static inline int s_refusals;
    static inline int s_registerCalls;
    static inline bool s_registerArgumentsRight;
    static inline std::vector<Report> s_reports;
    static inline std::vector<sys::Handle> s_deregistered;
    // Set when ReportEvent is ever entered by two threads at once.
    static inline std::atomic<int> s_inside{0};
    static inline std::atomic<bool> s_overlapped{false};
    // Makes RegisterEventSource slow, so that concurrent first reports all
    // ask for the source while it is being registered.
    static inline bool s_slowRegister;

    static sys::Handle Register(const tchar* server, const tchar* source) {
        // Sleeps before taking the lock, so that several callers can be inside at once and would
        // each be counted in `s_registerCalls`.
        if (s_slowRegister) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(s_mutex);
        ++s_registerCalls;
        s_registerArgumentsRight =
            server == nullptr && source && tstring_view(source) == QT("QUOR_SMTP");
        // A refused call has already been counted: with two refusals, calls 1 and 2 return null
        // and call 3 returns the handle.
        if (s_refusals > 0) {
            --s_refusals;
            return nullptr;
        }
        return &s_handle;
    }
    static bool ReportEvent(sys::Handle source, sys::Word type, sys::Word category,
                            sys::Dword eventId, void* userSid, sys::Word numStrings,
                            sys::Dword dataSize, const tchar** strings, void* rawData) {
        // fetch_add returns the count before this entry, so anything but 0 means another thread is
        // still between here and fetch_sub.
        if (s_inside.fetch_add(1) != 0) s_overlapped = true;
        // Gives other threads a chance to run while this one counts as inside, which makes
        // overlapping calls likelier to show.
        std::this_thread::yield();
        {
            test::AllocationCountPause pause;  // the fake's bookkeeping is not the reporter's
            Record(source, type, category, eventId, userSid, numStrings, dataSize, strings,
                   rawData);
        }
        s_inside.fetch_sub(1);
        return false;  // a failing ReportEvent is ignored
    }
    static void Record(sys::Handle source, sys::Word type, sys::Word category, sys::Dword eventId,
                       void* userSid, sys::Word numStrings, sys::Dword dataSize,
                       const tchar** strings, void* rawData) {
        std::lock_guard<std::mutex> lock(s_mutex);
        const bool present = numStrings > 0 && strings && strings[0];
        s_reports.push_back({source, type, category, eventId, userSid, numStrings, dataSize,
                             present, present ? tstring(strings[0]) : tstring(), rawData});
    }
    static bool Deregister(sys::Handle source) {
        // A real handle (the library's reporter may hold one) goes back to the platform.
        if (source != &s_handle) return sys::DefaultSystemCalls().DeregisterEventSource(source);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_deregistered.push_back(source);
        return true;
    }

    // The fake functions are static and have no object, so their state is static too, outlives a
    // test and is reset here. The ScopedSystemCall members are initialised before this body runs,
    // so the release below already goes through Deregister, which passes a real handle on without
    // recording it.
    explicit FakeEventLog(int refusals = 0) {
        s_refusals = refusals;
        s_registerCalls = 0;
        s_registerArgumentsRight = false;
        s_reports.clear();
        s_deregistered.clear();
        s_overlapped = false;
        s_slowRegister = false;
        // The library's reporter starts without a source, and ends without ours.
        CEventLogReporter::Instance().ReleaseEventSource();
    }
    // This body runs before the ScopedSystemCall members are destroyed, so a source that the
    // library's reporter took from Register is still given back to the fake Deregister and not to
    // the platform.
    ~FakeEventLog() { CEventLogReporter::Instance().ReleaseEventSource(); }
    FakeEventLog(const FakeEventLog&) = delete;
    FakeEventLog& operator=(const FakeEventLog&) = delete;
    ScopedSystemCall<sys::Handle(const tchar*, const tchar*)> register_{
        &sys::SystemCallTable::RegisterEventSource, &Register};
    ScopedSystemCall<bool(sys::Handle, sys::Word, sys::Word, sys::Dword, void*, sys::Word,
                          sys::Dword, const tchar**, void*)>
        report_{&sys::SystemCallTable::ReportEvent, &ReportEvent};
    ScopedSystemCall<bool(sys::Handle)> deregister_{&sys::SystemCallTable::DeregisterEventSource,
                                                    &Deregister};
};

// Severities 0 to 3 map to types 0, 4, 2 and 1; the higher and negative ones tried here count as
// errors, type 1.
TEST(CEventLogReporterTest, SeverityGivesTheEventType) {
    EventLogCapture capture;
    const struct {
        int severity;
        sys::Word type;
    } cases[] = {{0, 0}, {1, 4}, {2, 2}, {3, 1}, {4, 1}, {5, 1}, {-1, 1}, {INT_MAX, 1}};
    for (const auto& c : cases) ReportToEventLog(c.severity, 0, QT("severity %d"), c.severity);
    const auto events = capture.Events();
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, cases[i].type) << "severity " << cases[i].severity;
        EXPECT_EQ(events[i].Utf8Text(), "severity " + std::to_string(cases[i].severity));
    }
}

// The signed id becomes an unsigned Dword modulo 2^32, so -3 arrives as 4294967293, which is
// 0xFFFFFFFD.
TEST(CEventLogReporterTest, EventIdIsHandedOnUnchanged) {
    FakeEventLog log;
    CEventLogReporter reporter;
    const int32_t ids[] = {-3, -2, -11, 0, 7, INT32_MIN, INT32_MAX};
    for (int32_t id : ids) reporter.WriteEvent(kSeverityError, id, QT("x"));
    ASSERT_EQ(FakeEventLog::s_reports.size(), std::size(ids));
    for (size_t i = 0; i < std::size(ids); ++i)
        EXPECT_EQ(FakeEventLog::s_reports[i].eventId, static_cast<sys::Dword>(ids[i]));
    EXPECT_EQ(FakeEventLog::s_reports[0].eventId, 0xFFFFFFFDu);
}

TEST(CEventLogReporterTest, WritesOneStringAndNothingElse) {
    FakeEventLog log;
    CEventLogReporter reporter;
    reporter.WriteEvent(kSeverityWarning, -11, QT("CSMTPConnection::Disconnect: no reply."));
    // A null text must still arrive as one string that is present and empty; the last check of the
    // test compares it with an empty tstring.
    reporter.WriteEvent(kSeverityError, 0, nullptr);
    ASSERT_EQ(FakeEventLog::s_reports.size(), 2u);
    for (const auto& r : FakeEventLog::s_reports) {
        EXPECT_EQ(r.source, &FakeEventLog::s_handle);
        EXPECT_EQ(r.category, 0);
        EXPECT_EQ(r.userSid, nullptr);
        EXPECT_EQ(r.numStrings, 1);
        EXPECT_EQ(r.dataSize, 0u);
        EXPECT_EQ(r.rawData, nullptr);
        EXPECT_TRUE(r.stringPresent) << "the one string must be a real (possibly empty) text";
    }
    EXPECT_EQ(FakeEventLog::s_reports[0].type, sys::kEventWarning);
    EXPECT_EQ(Utf8(FakeEventLog::s_reports[0].text), "CSMTPConnection::Disconnect: no reply.");
    EXPECT_EQ(FakeEventLog::s_reports[1].text, tstring());
}

// The inner block ends the reporter's life before the test does, so that its deregistration can be
// checked while the fake is still in place.
TEST(CEventLogReporterTest, RegistersOnceAndDeregistersAtTeardown) {
    FakeEventLog log;
    {
        CEventLogReporter reporter;
        EXPECT_EQ(FakeEventLog::s_registerCalls, 0) << "nothing is registered before a report";
        for (int i = 0; i < 3; ++i) reporter.WriteEvent(kSeverityError, 0, QT("x"));
        EXPECT_EQ(FakeEventLog::s_registerCalls, 1);
        EXPECT_TRUE(FakeEventLog::s_registerArgumentsRight)
            << "registered on the local computer under QUOR_SMTP";
        EXPECT_EQ(reporter.AcquireEventSource(), &FakeEventLog::s_handle);
        EXPECT_TRUE(FakeEventLog::s_deregistered.empty());
    }
    ASSERT_EQ(FakeEventLog::s_deregistered.size(), 1u);
    EXPECT_EQ(FakeEventLog::s_deregistered[0], &FakeEventLog::s_handle);
}

// With two refusals, "first" and "second" each ask and are dropped, "third" asks again and gets
// the handle, and "fourth" reuses it: three registrations, two reports.
TEST(CEventLogReporterTest, RefusedRegistrationDropsTheEntryAndIsRetried) {
    FakeEventLog log(/*refusals=*/2);
    {
        CEventLogReporter reporter;
        reporter.WriteEvent(kSeverityError, 0, QT("first"));
        reporter.WriteEvent(kSeverityError, 0, QT("second"));
        EXPECT_EQ(FakeEventLog::s_registerCalls, 2);
        EXPECT_TRUE(FakeEventLog::s_reports.empty()) << "entries without a source are dropped";

        reporter.WriteEvent(kSeverityError, 0, QT("third"));
        reporter.WriteEvent(kSeverityError, 0, QT("fourth"));
        EXPECT_EQ(FakeEventLog::s_registerCalls, 3) << "registered by the first report that can";
        ASSERT_EQ(FakeEventLog::s_reports.size(), 2u);
        EXPECT_EQ(Utf8(FakeEventLog::s_reports[0].text), "third");
        EXPECT_EQ(Utf8(FakeEventLog::s_reports[1].text), "fourth");
    }
    EXPECT_EQ(FakeEventLog::s_deregistered.size(), 1u);
}

// The one refusal meets the one report, so the reporter is destroyed without having held a source,
// and no null handle may reach DeregisterEventSource.
TEST(CEventLogReporterTest, TeardownWithoutASourceDeregistersNothing) {
    FakeEventLog log(/*refusals=*/1);
    {
        CEventLogReporter reporter;
        reporter.WriteEvent(kSeverityError, 0, QT("dropped"));
    }
    EXPECT_TRUE(FakeEventLog::s_deregistered.empty());
}

// The limit applies to the finished text: 3000 units shrink to 2047, 2047 units plus " tail"
// (2052) lose the whole tail, and exactly 2047 units stay untouched.
TEST(CEventLogReporterTest, LongTextIsCutAt2047Units) {
    EventLogCapture capture;
    const tstring longText(3000, QT('x'));
    ReportToEventLog(kSeverityError, 0, QT("%s"), longText.c_str());
    ReportToEventLog(kSeverityError, 0, QT("%s tail"), tstring(2047, QT('y')).c_str());
    const tstring exact(2047, QT('z'));
    ReportToEventLog(kSeverityError, 0, QT("%s"), exact.c_str());

    // A surrogate pair (U+1D11E, two units in the wide build) at units 2046
    // and 2047 would straddle the cut.
    const tstring straddling = tstring(2046, QT('a')) + T("𝄞") + QT("bc");
    ReportToEventLog(kSeverityError, 0, QT("%s"), straddling.c_str());
    // The same pair at units 2045 and 2046 fits whole.
    const tstring fitting = tstring(2045, QT('a')) + T("𝄞") + QT("bc");
    ReportToEventLog(kSeverityError, 0, QT("%s"), fitting.c_str());

    const auto events = capture.Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].text, longText.substr(0, 2047));
    EXPECT_EQ(events[1].text, tstring(2047, QT('y')));
    EXPECT_EQ(events[2].text, exact);
    if constexpr (kWideBuild) {
        EXPECT_EQ(events[3].text, tstring(2046, QT('a')));
        EXPECT_EQ(events[4].text, fitting.substr(0, 2047));
        EXPECT_EQ(Utf8(events[4].text), std::string(2045, 'a') + "𝄞");
    } else {
        // 8-bit text is cut by bytes, at 2047.
        EXPECT_EQ(events[3].text, straddling.substr(0, 2047));
        EXPECT_EQ(events[4].text, fitting.substr(0, 2047));
    }
}

// Eight threads with 100 entries each give 800 reports, and the event id carries the negated
// thread number so that each record can be traced to its thread.
TEST(CEventLogReporterTest, EntriesFromManyThreadsNeverInterleave) {
    FakeEventLog log;
    // Set after the constructor, which resets it to false.
    FakeEventLog::s_slowRegister = true;
    constexpr int kThreads = 8;
    constexpr int kReports = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kReports; ++i)
                ReportToEventLog(kSeverityError, -t, QT("thread %d entry %d"), t, i);
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(FakeEventLog::s_registerCalls, 1) << "the source is registered once";
    EXPECT_FALSE(FakeEventLog::s_overlapped) << "two entries were written at the same time";
    ASSERT_EQ(FakeEventLog::s_reports.size(), size_t{kThreads * kReports});
    std::vector<int> next(kThreads, 0);  // each thread's entries arrive whole and in order
    for (const auto& r : FakeEventLog::s_reports) {
        // Undoes the negation made when reporting: thread 3 sent -3, stored as 0xFFFFFFFD, which
        // converts back to -3 and gives 3.
        const int t = -static_cast<int32_t>(r.eventId);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // The expected number advances per thread, so entries of different threads may alternate
        // freely, but a lost, repeated or reordered entry of one thread fails here.
        EXPECT_EQ(Utf8(r.text),
                  "thread " + std::to_string(t) + " entry " + std::to_string(next[size_t(t)]++));
    }
}

TEST(CEventLogReporterTest, AReportAllocatesNoMemory) {
    FakeEventLog log;
    // Both arguments are built before counting starts, because strings of this length allocate.
    const tstring argument = T("a text argument, ünïcödé");
    const tstring longArgument(4000, QT('x'));
    // Registers the source ahead of the count, so that the measurement covers reports that reuse
    // it.
    ReportToEventLog(kSeverityError, 0, QT("registers the source"));
    test::StartCountingAllocations();
    ReportToEventLog(kSeverityError, -3, QT("CSMTPAddressUtils::ParseAddress: %s %d %u"),
                     argument.c_str(), -3, 3u);
    // 4000 units exceed the 2047 limit, so the count covers the cut as well.
    ReportToEventLog(kSeverityError, 0, QT("%s"), longArgument.c_str());
    EXPECT_EQ(test::StopCountingAllocations(), 0);
    ASSERT_EQ(FakeEventLog::s_reports.size(), 3u);
    EXPECT_EQ(Utf8(FakeEventLog::s_reports[1].text),
              "CSMTPAddressUtils::ParseAddress: a text argument, ünïcödé -3 3");
}

}  // namespace
}  // namespace quor
