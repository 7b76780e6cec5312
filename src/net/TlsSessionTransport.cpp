/*
 * Runs a TLS client handshake on a connected socket, then moves bytes through the resulting
 * session. Open repeats handshake steps, waiting on the socket between them, until the session is
 * ready, fails or runs out of time; a path that gives null first closes whatever session there is
 * and records the error. Afterwards Send, Receive and HasBuffered translate the TLS entries'
 * results into Transport's, and the destructor ends the session.
 */
#include "net/TlsSessionTransport.h"

#include <algorithm>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"

namespace quor {

namespace {

// Ends a handshake that did not complete: the session closed, the entry.
void Failed(sys::TlsSession* session, const tchar* host, const sys::TlsError& error) {
    // Null when TlsConnect made no session; one whose handshake failed must still be closed.
    if (session) sys::SystemCalls().TlsClose(session);
    const tchar* reason = QT("the handshake failed");
    switch (error.reason) {
        case sys::TlsFailure::Untrusted: reason = QT("the certificate is not trusted"); break;
        case sys::TlsFailure::WrongHost:
            reason = QT("the certificate does not name the host");
            break;
        case sys::TlsFailure::Expired:
            reason = QT("the certificate has expired or is not yet valid");
            break;
        case sys::TlsFailure::OldProtocol:
            reason = QT("no protocol of TLS 1.2 or later was agreed");
            break;
        // None and Handshake keep the general text; the logged code tells more.
        default: break;
    }
    CallStatus::Failed(554, QT("5.7.0"), QT("TLS with %s failed: %s"), host, reason);
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPSocket::StartTls: TLS with host ('%s') failed: %s.  The TLS library "
                        "returned (%d)."),
                     host, reason, error.code);
}

}  // namespace

std::unique_ptr<TlsSessionTransport> TlsSessionTransport::Open(sys::Socket socket,
                                                               const tchar* host,
                                                               const std::string& name, int port,
                                                               WaitLimits limits) {
    auto& calls = sys::SystemCalls();
    sys::TlsError error;
    sys::TlsSession* session = calls.TlsConnect(socket, name.c_str(), port, &error);
    if (!session) {
        Failed(nullptr, host, error);
        return nullptr;
    }
    // The handshake waits as a reply read does: each byte from the server
    // restarts the silence, and the whole handshake has its own limit.
    Deadline deadline(limits);
    for (;;) {
        bool arrived = false;
        // The step may wait for room to send, so it gets only what is left of the total.
        const sys::TlsStep step =
            calls.TlsHandshake(session, deadline.TotalLeft(), &arrived, &error);
        // The new object owns the session from here, and its destructor closes it.
        if (step == sys::TlsStep::Done)
            return std::unique_ptr<TlsSessionTransport>(new TlsSessionTransport(session));
        if (step == sys::TlsStep::Failed) {
            Failed(session, host, error);
            return nullptr;
        }
        // Restarting the silence before the check counts bytes this step took, even when they came
        // just at the limit.
        if (arrived) deadline.Arrived();
        const Deadline::State state = deadline.Check();
        if (state != Deadline::State::Running) {
            // Closed here rather than through Failed, which would record a permanent 554 instead
            // of the transient 421.
            calls.TlsClose(session);
            CallStatus::Failed(421, QT("4.4.2"), QT("Timeout in the TLS handshake"));
            if (state == Deadline::State::Silent) {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPSocket::StartTls: Timeout error (current timeout = %d "
                                    "seconds) in the TLS handshake with host ('%s')."),
                                 static_cast<int>(limits.silence / 1000), host);
            } else {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPSocket::StartTls: Timeout error (TLS handshake not "
                                    "complete after %d seconds) with host ('%s')."),
                                 static_cast<int>(limits.total / 1000), host);
            }
            return nullptr;
        }
        // A wait that runs out is no error here: Remaining ends 1 ms past the nearer limit, so
        // with 300000 ms the wait is 300001 and the next Check sees the limit passed.
        if (WaitReadable(socket, deadline.Remaining()) == sys::kSocketError) {
            // The error code is read while the argument is built, before Failed closes the session
            // and can change it.
            Failed(session, host, {sys::TlsFailure::Handshake, calls.WSAGetLastError()});
            return nullptr;
        }
    }
}

TlsSessionTransport::~TlsSessionTransport() { sys::SystemCalls().TlsClose(session_); }

sys::SendOutcome TlsSessionTransport::Send(const char* bytes, int length, uint32_t, int& sent,
                                           int& error) {
    // The session keeps its own stall limit (kSendStallMilliseconds).
    const int n = sys::SystemCalls().TlsSend(session_, bytes, length, &error);
    // Negative results are codes, not byte counts, so they give 0 here and choose the outcome
    // below.
    sent = std::max(n, 0);
    return n >= 0                      ? sys::SendOutcome::Sent
           : n == sys::kTlsSendStalled ? sys::SendOutcome::Stalled
                                       : sys::SendOutcome::Failed;
}

int TlsSessionTransport::Receive(char* bytes, int size, bool& arrived) {
    arrived = false;
    const int received = sys::SystemCalls().TlsReceive(session_, bytes, size, &arrived, &error_);
    // Tested before the sign, since this negative result would otherwise pass for a failure.
    if (received == sys::kTlsNothingYet) return kNothingYet;
    return received < 0 ? sys::kSocketError : received;
}

// select sees only the socket, so text already held by the session would not end a wait.
bool TlsSessionTransport::HasBuffered() { return sys::SystemCalls().TlsPending(session_) > 0; }

}  // namespace quor
