/*
 * Connects to one of several addresses by overlapping non-blocking attempts and keeps the first
 * connection that completes. Each round of Run's loop either starts one attempt through
 * StartAttempt or waits in select on the pending ones and settles those that have an outcome. The
 * pending list owns its sockets: a winner is taken out of it, and whatever remains is closed
 * before Run returns. Failed connects are collected and reported only when the outcome is known,
 * since that decides their severity.
 */
#include "net/ConnectRace.h"

#include <algorithm>
#include <iterator>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "net/Deadline.h"
#include "net/TimeLimits.h"
#include "platform/TextConversion.h"

namespace quor {

namespace {

// Where one connect attempt stands.
enum class AttemptState { Connected, Pending, Failed };

// An attempt still under way. The struct is a plain handle that closes nothing itself, and
// `candidate` is the index into Run's list, so that a failure found later is reported against the
// right address.
struct Attempt {
    sys::Socket socket = sys::kInvalidSocket;
    size_t candidate = 0;
};

// The step of an attempt that failed.
enum class FailedStep { Socket, NonBlocking, Connect };

// A new non-blocking TCP socket of the family of `address`, connecting to
// it: how the attempt stands, and when it failed, at which step and with
// which of the system's error codes.
AttemptState StartAttempt(const sys::SockAddrStorage& address, int length, sys::Socket& socket,
                          int& error, FailedStep& step) {
    auto& calls = sys::SystemCalls();
    // Set ahead of each call, so that whichever return is taken names the call that failed. A
    // failure after this first step leaves `socket` open, and the caller has to close it.
    step = FailedStep::Socket;
    socket = calls.socket(address.ss_family, sys::kSockStream, 0);
    if (socket == sys::kInvalidSocket) {
        error = calls.WSAGetLastError();
        return AttemptState::Failed;
    }
    step = FailedStep::NonBlocking;
    unsigned long nonBlocking = 1;
    if (calls.ioctlsocket(socket, sys::kFionbio, &nonBlocking) == sys::kSocketError) {
        error = calls.WSAGetLastError();
        return AttemptState::Failed;
    }
    step = FailedStep::Connect;
    if (calls.connect(socket, reinterpret_cast<const sys::SockAddr*>(&address), length) == 0)
        return AttemptState::Connected;
    // On a pending attempt `error` holds the in-progress code too, so it tells a failure only
    // together with AttemptState::Failed.
    error = calls.WSAGetLastError();
    // (Linux's EAGAIN here is a failure: no local port was free.)
    return error == sys::kErrorConnectInProgress ? AttemptState::Pending : AttemptState::Failed;
}

// Resetting the handle makes a second call harmless. The close may replace the system's last error
// code, so callers read that code first.
void CloseQuietly(sys::Socket& socket) {
    if (socket != sys::kInvalidSocket) sys::SystemCalls().closesocket(socket);
    socket = sys::kInvalidSocket;
}

// After select a set lists only the sockets that are ready, so being found here means this one has
// an outcome.
bool InSet(const sys::FdSet& set, sys::Socket socket) {
    for (unsigned i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == socket) return true;
    return false;
}

}  // namespace

// On true the caller owns `connected`. On false neither output is written and no socket stays
// open. An empty `candidates` starts nothing and fails in the first round.
bool ConnectRace::Run(const std::vector<ConnectCandidate>& candidates, sys::Socket& connected,
                      int& resetAfterConnect) {
    auto& calls = sys::SystemCalls();
    // The addresses that failed, with their codes: reported once the phase
    // is over, as errors when it failed, as warnings when another served.
    std::vector<std::pair<const ConnectCandidate*, int>> failures;
    // The entries point into `candidates`, which therefore must not change while Run is working.
    const auto failed = [&failures](const ConnectCandidate& candidate, int error) {
        failures.emplace_back(&candidate, error);
    };
    const auto reportFailures = [&failures](int severity) {
        for (const auto& [candidate, error] : failures) {
            if (candidate->text.empty()) {
                ReportToEventLog(
                    severity, 0,
                    QT("CSMTPSocket::Connect: Socket failed to connect. connect returned (%d)."),
                    error);
            } else {
                ReportToEventLog(severity, 0,
                                 QT("CSMTPSocket::Connect: Socket failed to connect to address "
                                    "(%s). connect returned (%d)."),
                                 FromSystem(candidate->text).c_str(), error);
            }
        }
        failures.clear();
    };
    std::vector<Attempt> pending;
    const auto closePending = [&pending] {
        for (Attempt& attempt : pending) CloseQuietly(attempt.socket);
        pending.clear();
    };
    sys::Socket winner = sys::kInvalidSocket;
    int winnerReset = 0;
    // The phase has its limit in all; the next attempt is due
    // limits::kAttemptDelay after the last one started, or at once after a
    // failure.
    const Deadline phase(WaitLimits{limits::kConnectPhase, limits::kConnectPhase});
    Deadline sinceLastStart(WaitLimits{limits::kAttemptDelay, limits::kAttemptDelay});
    bool nextDue = true;
    size_t next = 0;
    while (winner == sys::kInvalidSocket) {
        // Checked at the top of every round, so a long list of addresses that fail quickly is
        // bound by the limit as well as a silent one.
        if (phase.TotalLeft() == 0) {
            closePending();
            reportFailures(kSeverityError);
            CallStatus::Failed(421, QT("4.4.1"), QT("Connection timed out after %d s"),
                               static_cast<int>(limits::kConnectPhase / 1000));
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Timeout error (current timeout = %d "
                                "seconds) while connecting."),
                             static_cast<int>(limits::kConnectPhase / 1000));
            return false;
        }
        // (A select set has room for so many sockets.)
        const bool room = pending.size() < std::size(sys::FdSet{}.fd_array);
        // At most one attempt starts per round. With addresses A, B and C: A starts at once, B
        // when the delay has passed with A still pending, and if B then fails, C starts without a
        // further delay while A stays in the race.
        if (next < candidates.size() && room &&
            (nextDue || pending.empty() || sinceLastStart.Elapsed() >= limits::kAttemptDelay)) {
            const ConnectCandidate& candidate = candidates[next];
            Attempt attempt;
            // Moves on before the outcome is known, so each address is tried once.
            attempt.candidate = next++;
            sinceLastStart = Deadline(WaitLimits{limits::kAttemptDelay, limits::kAttemptDelay});
            nextDue = false;
            int error = 0;
            FailedStep step = FailedStep::Connect;
            switch (StartAttempt(candidate.address, candidate.length, attempt.socket, error,
                                 step)) {
                case AttemptState::Connected: winner = attempt.socket; break;
                case AttemptState::Pending: pending.push_back(attempt); break;
                case AttemptState::Failed:
                    CloseQuietly(attempt.socket);
                    // Failures before the connect are local to this host. They are reported here
                    // as errors, even if another address connects later, and do not enter
                    // `failures`.
                    if (step == FailedStep::Socket) {
                        ReportToEventLog(kSeverityError, 0,
                                         QT("CSMTPSocket::Create: Failed to create socket.  socket "
                                            "returned (%d)."),
                                         error);
                    } else if (step == FailedStep::NonBlocking) {
                        ReportToEventLog(kSeverityError, 0,
                                         QT("CSMTPSocket::Connect: Failed to make the socket "
                                            "non-blocking.  ioctlsocket returned (%d)."),
                                         error);
                    } else {
                        failed(candidate, error);
                    }
                    nextDue = true;
                    break;
            }
            continue;
        }
        if (pending.empty()) {  // every address failed
            // The last address's code names the failure.
            const int error = failures.empty() ? 0 : failures.back().second;
            if (error == sys::kErrorConnectionRefused) {
                CallStatus::Failed(421, QT("4.4.1"), QT("Connection refused"));
            } else {
                CallStatus::Failed(421, QT("4.4.1"), QT("Connection failed (connect returned %d)"),
                                   error);
            }
            reportFailures(kSeverityError);
            return false;
        }

        // Sleeps until the phase ends or the next start is due, whichever is sooner: with a delay
        // of 250 ms, 100 ms of it gone and 20000 ms of the phase left, that is 150 ms. The delay
        // may have run out since the check above, and the unsigned subtraction would then wrap,
        // hence the 0.
        sys::Dword wait = phase.TotalLeft();
        if (next < candidates.size() && room) {
            const sys::Dword since = sinceLastStart.Elapsed();
            wait = std::min<sys::Dword>(
                wait, since >= limits::kAttemptDelay ? 0 : limits::kAttemptDelay - since);
        }
        // Built anew each round because select overwrites them. A made connection shows as
        // writable, while Winsock reports a failed one in the exception set, so each socket goes
        // into both. The `room` check keeps the counts within the arrays.
        sys::FdSet writable{}, broken{};
        for (const Attempt& attempt : pending) {
            writable.fd_array[writable.fd_count++] = attempt.socket;
            broken.fd_array[broken.fd_count++] = attempt.socket;
        }
        sys::TimeVal limit{};
        // 1500 ms becomes 1 s and 500000 microseconds.
        limit.tv_sec = static_cast<decltype(limit.tv_sec)>(wait / 1000);
        limit.tv_usec = static_cast<decltype(limit.tv_usec)>((wait % 1000) * 1000);
        // A time-out is no error: it leaves both sets empty, so the loop below settles nothing and
        // the next round starts another address or meets the limit.
        if (calls.select(0, nullptr, &writable, &broken, &limit) == sys::kSocketError) {
            const int error = calls.WSAGetLastError();
            closePending();
            reportFailures(kSeverityError);
            CallStatus::Failed(421, QT("4.4.1"), QT("Connection failed (select returned %d)"),
                               error);
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Failed to wait for the connection.  select "
                                "returned (%d)."),
                             error);
            return false;
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (!InSet(writable, it->socket) && !InSet(broken, it->socket)) {
                ++it;
                continue;
            }
            // Writable alone does not prove success; the socket's pending error does, with 0 for a
            // made connection. If the query itself fails, its code counts as the attempt's result.
            int error = 0;
            int length = static_cast<int>(sizeof error);
            if (calls.getsockopt(it->socket, sys::kSolSocket, sys::kSoError,
                                 reinterpret_cast<char*>(&error), &length) == sys::kSocketError)
                error = calls.WSAGetLastError();
            // A reset means the connection was made, and the server
            // dropped it at once (a refusal is another code): the session
            // meets it at its first receive, as after a blocking connect.
            const bool reset = error == sys::kErrorConnectionReset;
            // The list keeps the order of starting, so when two connect in the same wait the
            // earlier address wins. Erasing the winner keeps closePending from closing it.
            if ((error == 0 || reset) && winner == sys::kInvalidSocket) {
                winner = it->socket;
                winnerReset = reset ? error : 0;
                it = pending.erase(it);
                continue;
            }
            // It stays in the list, to be closed with the other losers after the loop.
            if (error == 0 || reset) {  // a second one connected in the same wait
                ++it;
                continue;
            }
            failed(candidates[it->candidate], error);
            CloseQuietly(it->socket);
            it = pending.erase(it);
            nextDue = true;
        }
    }
    closePending();
    reportFailures(kSeverityWarning);
    connected = winner;
    resetAfterConnect = winnerReset;
    return true;
}

}  // namespace quor
