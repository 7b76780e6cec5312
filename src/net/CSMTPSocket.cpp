#include "net/CSMTPSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "net/AddressText.h"
#include "net/CSocketEnv.h"
#include "platform/TextConversion.h"
#include "platform/TlsTransport.h"

namespace quor {

namespace {
// The lookup code for a name that has no address of a usable family
// (WSANO_DATA).
constexpr int kLookupNoData = 11004;
// The name does not exist (WSAHOST_NOT_FOUND).
constexpr int kLookupHostNotFound = 11001;

// The status of a failed lookup: a name that does not exist, or has no
// address, stays so; anything else (no answer from the resolver, a server
// failure) may pass.
void RecordLookupFailure(const tchar* host, int code) {
    if (code == kLookupHostNotFound || code == kLookupNoData) {
        CallStatus::Failed(550, QT("5.4.4"), QT("Host not found: %s"), host);
    } else {
        CallStatus::Failed(451, QT("4.4.3"), QT("Host lookup for %s failed for now (%d)"), host,
                           code);
    }
}
}  // namespace

CSMTPSocket::CSMTPSocket() { CSocketEnv::GetInstance(); }

CSMTPSocket::~CSMTPSocket() { Close(); }

bool CSMTPSocket::Create() {
    if (!CSocketEnv::GetInstance().IsInitialized()) {
        ReportError(QT("CSMTPSocket::Create: WinSock environment failed to initialize."));
        Close();
        return false;
    }
    Close();
    const sys::Socket s = sys::SystemCalls().socket(sys::kAfInet, sys::kSockStream, 0);
    if (s == sys::kInvalidSocket) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Create: Failed to create socket.  socket returned (%d)."),
                         sys::SystemCalls().WSAGetLastError());
        return false;
    }
    socketHandle_ = s;
    sendStallLimit_ = sys::kSendStallMilliseconds;
    // Every piece goes out at once: with Nagle's algorithm the last piece of
    // the data would wait for the acknowledgement of the one before, which
    // the server delays.
    const int on = 1;
    if (sys::SystemCalls().setsockopt(s, sys::kIpProtoTcp, sys::kTcpNoDelay,
                                      reinterpret_cast<const char*>(&on),
                                      static_cast<int>(sizeof on)) == sys::kSocketError) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPSocket::Create: Failed to turn off send coalescing.  setsockopt "
                            "returned (%d)."),
                         sys::SystemCalls().WSAGetLastError());
    }
    return true;
}

struct CSMTPSocket::Candidate {
    sys::SockAddrStorage address;
    int length;
    // How the failure entries name it: empty for the only address.
    std::string text;
};

namespace {

// Where one connect attempt stands.
enum class AttemptState { Connected, Pending, Failed };

struct Attempt {
    sys::Socket socket = sys::kInvalidSocket;
    size_t candidate = 0;
};

// A new non-blocking TCP socket of the family of `address`, connecting to
// it: how the attempt stands, and the system's error code when it failed
// (`madeNonBlocking` false when that failed).
AttemptState StartAttempt(const sys::SockAddrStorage& address, int length, sys::Socket& socket,
                          int& error, bool& madeNonBlocking) {
    auto& calls = sys::SystemCalls();
    madeNonBlocking = true;
    socket = calls.socket(address.ss_family, sys::kSockStream, 0);
    if (socket == sys::kInvalidSocket) {
        error = calls.WSAGetLastError();
        return AttemptState::Failed;
    }
    const int on = 1;
    calls.setsockopt(socket, sys::kIpProtoTcp, sys::kTcpNoDelay, reinterpret_cast<const char*>(&on),
                     static_cast<int>(sizeof on));
    unsigned long nonBlocking = 1;
    if (calls.ioctlsocket(socket, sys::kFionbio, &nonBlocking) == sys::kSocketError) {
        error = calls.WSAGetLastError();
        madeNonBlocking = false;
        return AttemptState::Failed;
    }
    if (calls.connect(socket, reinterpret_cast<const sys::SockAddr*>(&address), length) == 0)
        return AttemptState::Connected;
    error = calls.WSAGetLastError();
    // (Linux's EAGAIN here is a failure: no local port was free.)
    return error == sys::kErrorConnectInProgress ? AttemptState::Pending : AttemptState::Failed;
}

void CloseQuietly(sys::Socket& socket) {
    if (socket != sys::kInvalidSocket) sys::SystemCalls().closesocket(socket);
    socket = sys::kInvalidSocket;
}

bool InSet(const sys::FdSet& set, sys::Socket socket) {
    for (unsigned i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == socket) return true;
    return false;
}

}  // namespace

bool CSMTPSocket::Connect(const tchar* host, int port) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Connect: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
    const std::string narrowHost = ToSystem(host);
    const char* name = narrowHost.c_str();
    auto& calls = sys::SystemCalls();
    // In parentheses: some C libraries define htons as a macro.
    const uint16_t networkPort = (calls.htons)(static_cast<uint16_t>(port));

    std::vector<Candidate> candidates;
    const uint32_t ip = calls.inet_addr(name);
    if (ip != sys::kInaddrNone) {
        sys::SockAddrIn address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = static_cast<decltype(address.sin_family)>(sys::kAfInet);
        address.sin_port = networkPort;
        std::memcpy(&address.sin_addr, &ip, sizeof ip);
        Candidate& one = candidates.emplace_back();
        std::memset(&one.address, 0, sizeof one.address);
        std::memcpy(&one.address, &address, sizeof address);
        one.length = static_cast<int>(sizeof address);
    } else {
        sys::AddrInfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = sys::kAfUnspec;
        hints.ai_socktype = sys::kSockStream;
        hints.ai_protocol = sys::kIpProtoTcp;
        sys::AddrInfo* found = nullptr;
        int code = calls.getaddrinfo(name, nullptr, &hints, &found);
        for (const sys::AddrInfo* info = found; code == 0 && info; info = info->ai_next) {
            const bool v4 =
                info->ai_family == sys::kAfInet && info->ai_addrlen >= sizeof(sys::SockAddrIn);
            const bool v6 =
                info->ai_family == sys::kAfInet6 && info->ai_addrlen >= sizeof(sys::SockAddrIn6);
            if (!info->ai_addr || (!v4 && !v6)) continue;
            Candidate candidate;
            std::memset(&candidate.address, 0, sizeof candidate.address);
            candidate.length =
                static_cast<int>(v4 ? sizeof(sys::SockAddrIn) : sizeof(sys::SockAddrIn6));
            std::memcpy(&candidate.address, info->ai_addr, static_cast<size_t>(candidate.length));
            if (v4) {
                reinterpret_cast<sys::SockAddrIn*>(&candidate.address)->sin_port = networkPort;
            } else {
                reinterpret_cast<sys::SockAddrIn6*>(&candidate.address)->sin6_port = networkPort;
            }
            // The resolver may give an address twice (once per protocol).
            const bool seen =
                std::any_of(candidates.begin(), candidates.end(), [&candidate](const Candidate& c) {
                    return c.length == candidate.length &&
                           std::memcmp(&c.address, &candidate.address,
                                       static_cast<size_t>(c.length)) == 0;
                });
            if (!seen) candidates.push_back(candidate);
        }
        calls.freeaddrinfo(found);
        if (code == 0 && candidates.empty()) code = kLookupNoData;
        if (code != 0) {
            RecordLookupFailure(host, code);
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Failed to get host ('%s'). gethostbyname "
                                "returned (%d)."),
                             host, code);
            return false;
        }
    }
    if (candidates.size() > 1) {
        for (Candidate& candidate : candidates)
            candidate.text = AddressText(reinterpret_cast<const sys::SockAddr*>(&candidate.address),
                                         candidate.length);
    }

    if (!ConnectAny(candidates)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Connect: Failed to connect socket to host ('%s') on "
                            "port (%d)."),
                         host, port);
        return false;
    }
    return true;
}

bool CSMTPSocket::Connect(const sys::SockAddr* address, int length) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Connect: Socket is invalid.  Must call Create method first."));
        return false;
    }
    std::vector<Candidate> one(1);
    std::memset(&one[0].address, 0, sizeof one[0].address);
    one[0].length = address ? std::clamp(length, 0, static_cast<int>(sizeof one[0].address)) : 0;
    if (address) std::memcpy(&one[0].address, address, static_cast<size_t>(one[0].length));
    return ConnectAny(one);
}

bool CSMTPSocket::ConnectAny(const std::vector<Candidate>& candidates) {
    auto& calls = sys::SystemCalls();
    int lastError = 0;
    const auto failed = [&lastError](const Candidate& candidate, int error) {
        lastError = error;
        if (candidate.text.empty()) {
            ReportToEventLog(
                kSeverityError, 0,
                QT("CSMTPSocket::Connect: Socket failed to connect. connect returned (%d)."),
                error);
        } else {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Socket failed to connect to address (%s). "
                                "connect returned (%d)."),
                             FromSystem(candidate.text).c_str(), error);
        }
    };
    std::vector<Attempt> pending;
    const auto closePending = [&pending] {
        for (Attempt& attempt : pending) CloseQuietly(attempt.socket);
        pending.clear();
    };
    sys::Socket winner = sys::kInvalidSocket;
    int winnerReset = 0;
    const sys::Dword start = calls.GetTickCount();
    // When the last attempt started; the next one is due
    // kAttemptDelayMilliseconds later, or at once after a failure.
    sys::Dword lastStart = start;
    bool nextDue = true;
    size_t next = 0;
    while (winner == sys::kInvalidSocket) {
        const sys::Dword now = calls.GetTickCount();
        const sys::Dword elapsed = now - start;
        if (elapsed >= kConnectLimitMilliseconds) {
            closePending();
            CallStatus::Failed(421, QT("4.4.1"), QT("Connection timed out after %d s"),
                               static_cast<int>(kConnectLimitMilliseconds / 1000));
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Timeout error (current timeout = %d "
                                "seconds) while connecting."),
                             static_cast<int>(kConnectLimitMilliseconds / 1000));
            return false;
        }
        // (A select set has room for so many sockets.)
        const bool room = pending.size() < std::size(sys::FdSet{}.fd_array);
        if (next < candidates.size() && room &&
            (nextDue || pending.empty() || now - lastStart >= kAttemptDelayMilliseconds)) {
            const Candidate& candidate = candidates[next];
            Attempt attempt;
            attempt.candidate = next++;
            lastStart = now;
            nextDue = false;
            int error = 0;
            bool madeNonBlocking = true;
            switch (StartAttempt(candidate.address, candidate.length, attempt.socket, error,
                                 madeNonBlocking)) {
                case AttemptState::Connected: winner = attempt.socket; break;
                case AttemptState::Pending: pending.push_back(attempt); break;
                case AttemptState::Failed:
                    CloseQuietly(attempt.socket);
                    if (!madeNonBlocking) {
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
            if (lastError == sys::kErrorConnectionRefused) {
                CallStatus::Failed(421, QT("4.4.1"), QT("Connection refused"));
            } else {
                CallStatus::Failed(421, QT("4.4.1"), QT("Connection failed (connect returned %d)"),
                                   lastError);
            }
            return false;
        }

        sys::Dword wait = kConnectLimitMilliseconds - elapsed;
        if (next < candidates.size() && room) {
            const sys::Dword since = now - lastStart;
            wait = std::min<sys::Dword>(
                wait, since >= kAttemptDelayMilliseconds ? 0 : kAttemptDelayMilliseconds - since);
        }
        sys::FdSet writable{}, broken{};
        for (const Attempt& attempt : pending) {
            writable.fd_array[writable.fd_count++] = attempt.socket;
            broken.fd_array[broken.fd_count++] = attempt.socket;
        }
        sys::TimeVal limit{};
        limit.tv_sec = static_cast<decltype(limit.tv_sec)>(wait / 1000);
        limit.tv_usec = static_cast<decltype(limit.tv_usec)>((wait % 1000) * 1000);
        if (calls.select(0, nullptr, &writable, &broken, &limit) == sys::kSocketError) {
            const int error = calls.WSAGetLastError();
            closePending();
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
            int error = 0;
            int length = static_cast<int>(sizeof error);
            if (calls.getsockopt(it->socket, sys::kSolSocket, sys::kSoError,
                                 reinterpret_cast<char*>(&error), &length) == sys::kSocketError)
                error = calls.WSAGetLastError();
            // A reset means the connection was made, and the server
            // dropped it at once (a refusal is another code): the session
            // meets it at its first receive, as after a blocking connect.
            const bool reset = error == sys::kErrorConnectionReset;
            if ((error == 0 || reset) && winner == sys::kInvalidSocket) {
                winner = it->socket;
                winnerReset = reset ? error : 0;
                it = pending.erase(it);
                continue;
            }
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
    // The connected socket takes the place of the one Create made.
    Close();
    socketHandle_ = winner;
    resetAfterConnect_ = winnerReset;
    return true;
}

bool CSMTPSocket::Send(const tchar* text, int length) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Send: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!text) {
        ReportError(QT("CSMTPSocket::Send: Buffer to send is NULL."));
        return false;
    }
    // Every byte the characters stand for goes out: in a code page with
    // multi-byte characters that is more bytes than characters.
    return SendConverted(ToWire(tstring_view(text, static_cast<size_t>(std::max(length, 0)))));
}

bool CSMTPSocket::SendConverted(std::string_view wire) {
    if (!SendA(wire.data() ? wire.data() : "", static_cast<int>(wire.size()))) {
        ReportSendFailure();
        return false;
    }
    return true;
}

void CSMTPSocket::ReportSendFailure() { ReportError(QT("CSMTPSocket::Send: SendA failed.")); }

bool CSMTPSocket::CanSend(const void* bytes) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::SendA: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!bytes) {
        ReportError(QT("CSMTPSocket::SendA: Buffer to send is NULL."));
        return false;
    }
    return true;
}

bool CSMTPSocket::SendA(const char* bytes, int length) {
    int sent = 0;
    return CanSend(bytes) && SendAll(bytes, length, sent);
}

bool CSMTPSocket::SendBytes(std::string_view bytes, size_t& sent) {
    int count = 0;
    const bool done =
        CanSend(bytes.data()) && SendAll(bytes.data(), static_cast<int>(bytes.size()), count);
    sent = static_cast<size_t>(count);
    return done;
}

bool CSMTPSocket::SendAll(const char* bytes, int length, int& sent) {
    // The system may take fewer bytes than offered, or none while the server
    // does not read; the rest goes out as it makes room, so a large
    // attachment is never cut short, until no byte has been taken for the
    // stall limit. A length of 0 is one call of zero bytes.
    sent = 0;
    int error = 0;
    sys::SendOutcome outcome = sys::SendOutcome::Sent;
    if (tls_) {
        const int n = sys::SystemCalls().TlsSend(tls_, bytes, length, &error);
        outcome = n >= 0                      ? sys::SendOutcome::Sent
                  : n == sys::kTlsSendStalled ? sys::SendOutcome::Stalled
                                              : sys::SendOutcome::Failed;
        sent = std::max(n, 0);
    } else {
        outcome = sys::SendWithin(socketHandle_, bytes, length, sendStallLimit_, &sent, &error);
    }
    if (outcome == sys::SendOutcome::Stalled) {
        // The server has stopped reading: a later send (QUIT) does not wait again.
        CallStatus::Failed(421, QT("4.4.2"), QT("Timeout: the server took no data for %d s"),
                           static_cast<int>(sendStallLimit_ / 1000));
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::SendA: Timeout error (current timeout = %d seconds) "
                            "while sending buffer."),
                         static_cast<int>(sendStallLimit_ / 1000));
        sendStallLimit_ = 0;
        return false;
    }
    if (outcome == sys::SendOutcome::Failed) {
        CallStatus::Failed(421, QT("4.4.2"), QT("Connection lost while sending (error %d)"), error);
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::SendA: Failed to send buffer. send returned (%d)."),
                         error);
        return false;
    }
    return true;
}

bool CSMTPSocket::CanReceiveInto(const void* buffer) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Receive: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!buffer) {
        ReportError(QT("CSMTPSocket::Receive: Buffer to receive data is NULL."));
        return false;
    }
    return true;
}

int CSMTPSocket::ReceiveBytes(char* bytes, int size) {
    if (!CanReceiveInto(bytes)) return -1;
    const int received = ReceiveOnce(bytes, size);
    if (received == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Receive: Failed to receive data from socket.  recv "
                            "returned (%d)"),
                         LastError());
        return -1;
    }
    return received;
}

int CSMTPSocket::Receive(tchar* buffer, int size) {
    if (!CanReceiveInto(buffer)) return -1;
    // The 16-bit build keeps one unit of `buffer` for the NUL it stores after
    // the text, so it receives one byte less.
    const int room = std::max(kWideBuild ? size - 1 : size, 0);
    const size_t allocated = static_cast<size_t>(room) + 1;
    const std::unique_ptr<char[]> bytes(new (std::nothrow) char[allocated]);
    if (!bytes) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Receive: Failed to allocate ANSI buffer of size (%d "
                            "bytes) to receive data."),
                         static_cast<int>(allocated));
        return -1;
    }
    const int received = ReceiveBytes(bytes.get(), room);
    if (received < 0) return received;
    const tstring text = FromWire(std::string_view(bytes.get(), static_cast<size_t>(received)));
    const size_t stored = std::min(text.size(), static_cast<size_t>(room));
    std::char_traits<tchar>::copy(buffer, text.data(), stored);
    if (kWideBuild && size > 0) buffer[stored] = 0;
    return static_cast<int>(stored);
}

bool CSMTPSocket::LocalAddress(sys::SockAddrStorage& address, int& length) const {
    if (!HoldsSocket()) return false;
    std::memset(&address, 0, sizeof address);
    length = static_cast<int>(sizeof address);
    if (sys::SystemCalls().getsockname(socketHandle_, reinterpret_cast<sys::SockAddr*>(&address),
                                       &length) != 0)
        return false;
    return (address.ss_family == sys::kAfInet &&
            length == static_cast<int>(sizeof(sys::SockAddrIn))) ||
           (address.ss_family == sys::kAfInet6 &&
            length == static_cast<int>(sizeof(sys::SockAddrIn6)));
}

void CSMTPSocket::Close() {
    if (tls_) {
        sys::SystemCalls().TlsClose(tls_);
        tls_ = nullptr;
    }
    resetAfterConnect_ = shownError_ = 0;
    if (!HoldsSocket()) return;
    if (sys::SystemCalls().closesocket(socketHandle_) == sys::kSocketError) {
        ReportToEventLog(
            kSeverityWarning, 0,
            QT("CSMTPSocket::Close: Failed to close socket.  closesocket returned (%d)"),
            sys::SystemCalls().WSAGetLastError());
    }
    socketHandle_ = sys::kInvalidSocket;
}

int CSMTPSocket::ReceiveOnce(char* bytes, int size) {
    if (tls_) {
        const int received =
            sys::SystemCalls().TlsReceive(tls_, bytes, size, &bytesArrived_, &tlsError_);
        if (received == sys::kTlsNothingYet) return kNothingYet;
        return received < 0 ? sys::kSocketError : received;
    }
    shownError_ = 0;
    if (resetAfterConnect_ != 0) {
        // The reset the connect phase saw is the first receive's failure.
        shownError_ = resetAfterConnect_;
        resetAfterConnect_ = 0;
        return sys::kSocketError;
    }
    const int received = sys::SystemCalls().recv(socketHandle_, bytes, size, 0);
    bytesArrived_ = received > 0;
    // A readiness that did not hold: nothing has arrived after all.
    if (received == sys::kSocketError &&
        sys::SystemCalls().WSAGetLastError() == sys::kErrorWouldBlock)
        return kNothingYet;
    return received;
}

int CSMTPSocket::LastError() const {
    if (tls_) return tlsError_;
    return shownError_ != 0 ? shownError_ : sys::SystemCalls().WSAGetLastError();
}

bool CSMTPSocket::StartTls(const tchar* host, int port, uint32_t silenceMilliseconds,
                           uint32_t totalMilliseconds) {
    if (!HoldsSocket()) {
        ReportError(
            QT("CSMTPSocket::StartTls: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
    auto& calls = sys::SystemCalls();
    sys::TlsError error;
    tls_ = calls.TlsConnect(socketHandle_, ToWire(host).c_str(), port, &error);
    if (!tls_) return TlsFailed(host, error);
    // The handshake waits as a reply read does: each byte from the server
    // restarts the silence, and the whole handshake has its own limit.
    const sys::Dword begun = calls.GetTickCount();
    sys::Dword lastArrival = begun;
    for (;;) {
        const uint32_t taken = calls.GetTickCount() - begun;
        bool arrived = false;
        const sys::TlsStep step = calls.TlsHandshake(
            tls_, taken < totalMilliseconds ? totalMilliseconds - taken : 0, &arrived, &error);
        if (step == sys::TlsStep::Done) return true;
        if (step == sys::TlsStep::Failed) return TlsFailed(host, error);
        const sys::Dword now = calls.GetTickCount();
        if (arrived) lastArrival = now;
        const uint32_t silent = now - lastArrival, elapsed = now - begun;
        if (silent > silenceMilliseconds || elapsed > totalMilliseconds) {
            const bool quiet = silent > silenceMilliseconds;
            calls.TlsClose(tls_);
            tls_ = nullptr;
            CallStatus::Failed(421, QT("4.4.2"), QT("Timeout in the TLS handshake"));
            if (quiet) {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPSocket::StartTls: Timeout error (current timeout = %d "
                                    "seconds) in the TLS handshake with host ('%s')."),
                                 static_cast<int>(silenceMilliseconds / 1000), host);
            } else {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPSocket::StartTls: Timeout error (TLS handshake not "
                                    "complete after %d seconds) with host ('%s')."),
                                 static_cast<int>(totalMilliseconds / 1000), host);
            }
            return false;
        }
        // Enough to be past a limit when nothing comes.
        const uint32_t wait =
            std::min(silenceMilliseconds - silent, totalMilliseconds - elapsed) + 1;
        if (SelectReadable(wait) == sys::kSocketError) {
            return TlsFailed(host, {sys::TlsFailure::Handshake, calls.WSAGetLastError()});
        }
    }
}

bool CSMTPSocket::TlsFailed(const tchar* host, const sys::TlsError& error) {
    if (tls_) {
        sys::SystemCalls().TlsClose(tls_);
        tls_ = nullptr;
    }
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
        default: break;
    }
    CallStatus::Failed(554, QT("5.7.0"), QT("TLS with %s failed: %s"), host, reason);
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPSocket::StartTls: TLS with host ('%s') failed: %s.  The TLS library "
                        "returned (%d)."),
                     host, reason, error.code);
    return false;
}

int CSMTPSocket::SelectReadable(uint32_t waitMilliseconds) {
    sys::FdSet readSet{};
    readSet.fd_count = 1;
    readSet.fd_array[0] = socketHandle_;
    sys::TimeVal limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(waitMilliseconds / 1000);
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>((waitMilliseconds % 1000) * 1000);
    return sys::SystemCalls().select(0, &readSet, nullptr, nullptr, &limit);
}

int CSMTPSocket::WaitReadable(uint32_t waitMilliseconds) {
    // Inside TLS, plain text may already wait in the session. What the
    // socket brings may be records without any (session tickets): the
    // receive then gives kNothingYet.
    if (tls_ && sys::SystemCalls().TlsPending(tls_) > 0) return 1;
    return SelectReadable(waitMilliseconds);
}

bool CSMTPSocket::IsReadable(bool& readable, uint32_t waitMilliseconds) {
    const int result = WaitReadable(waitMilliseconds);
    if (result == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::IsReadable: Failed to query state of socket.  select "
                            "returned (%d)"),
                         sys::SystemCalls().WSAGetLastError());
        return false;
    }
    readable = result != 0;
    return true;
}

void CSMTPSocket::DiscardPending() {
    if (!HoldsSocket()) return;
    char scratch[1024];
    for (int round = 0; round < 64; ++round) {  // at most 64 KiB
        if (WaitReadable(0) <= 0) return;
        if (ReceiveOnce(scratch, static_cast<int>(sizeof scratch)) <= 0) return;
    }
}

}  // namespace quor
