/*
 * Keeps at most one successful WSAStartup per object and remembers it in initialized_. GetInstance
 * runs Start on the shared instance. Start, the flag's accessors and the destructor take the same
 * lock, which must be re-entrant because Start calls the accessors while holding it. A failed
 * attempt leaves the flag false, so the next call tries again.
 */
#include "net/CSocketEnv.h"

#include "diag/CEventLogReporter.h"

namespace quor {

CSocketEnv::CSocketEnv() = default;

CSocketEnv::~CSocketEnv() {
    ReentrantLock::Guard hold(lock_);
    // The clean-up pairs the start-up that succeeded; nothing to report.
    if (IsInitialized()) sys::SystemCalls().WSACleanup();
}

CSocketEnv& CSocketEnv::GetInstance() { return s_instance.Start(); }

CSocketEnv& CSocketEnv::Start() {
    // Held while reporting: the lock order is this lock, then the reporter's.
    ReentrantLock::Guard hold(lock_);
    if (IsInitialized()) return *this;

    wsaData_ = sys::WsaData{};
    const int result = sys::SystemCalls().WSAStartup(RequestedVersion, &wsaData_);
    if (result != 0) {
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSocketEnv::GetInstance: Failed to initialize WinSock (version = %d).  "
               "WSAStartup return (%d)."),
            int{RequestedVersion}, result);
        return *this;
    }
    // The whole word must match: 0x0101 is accepted, while 0x0001 (version 1.0) goes on to the
    // mismatch report.
    if (wsaData_.wVersion == RequestedVersion) {
        SetInitialized(true);
        return *this;
    }
    ReportToEventLog(kSeverityError, 0,
                     QT("CSocketEnv::GetInstance: WinSock version mismatch (requested = %d, "
                        "loaded = %d)"),
                     int{RequestedVersion}, int{wsaData_.wVersion});
    // WSAStartup succeeded here, so it needs its matching clean-up now; the flag stays false, and
    // the destructor will not do it.
    if (sys::SystemCalls().WSACleanup() == sys::kSocketError) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSocketEnv::GetInstance: Failed to clean up WinSock.  WSACleanup "
                            "return (%d)."),
                         sys::SystemCalls().WSAGetLastError());
    }
    return *this;
}

bool CSocketEnv::IsInitialized() const {
    ReentrantLock::Guard hold(lock_);
    return initialized_;
}

void CSocketEnv::SetInitialized(bool initialized) {
    ReentrantLock::Guard hold(lock_);
    initialized_ = initialized;
}

}  // namespace quor
