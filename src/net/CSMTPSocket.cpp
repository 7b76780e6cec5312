#include "net/CSMTPSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "diag/CEventLogReporter.h"
#include "net/CSocketEnv.h"
#include "platform/TlsTransport.h"
#include "text/TextConversion.h"

namespace quor {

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

bool CSMTPSocket::Connect(const tchar* host, int port) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Connect: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
    const std::string narrowHost = ToSystem(host);
    const char* name = narrowHost.c_str();

    sys::SockAddrIn address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = static_cast<decltype(address.sin_family)>(sys::kAfInet);
    // In parentheses: some C libraries define htons as a macro.
    address.sin_port = (sys::SystemCalls().htons)(static_cast<uint16_t>(port));
    uint32_t ip = sys::SystemCalls().inet_addr(name);
    if (ip == sys::kInaddrNone) {
        const sys::HostEnt* entry = sys::SystemCalls().gethostbyname(name);
        const bool usable = entry && entry->h_addr_list && entry->h_addr_list[0] &&
                            entry->h_length == static_cast<int>(sizeof ip);
        if (!usable) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Failed to get host ('%s'). gethostbyname "
                                "returned (%d)."),
                             host, sys::SystemCalls().WSAGetLastError());
            return false;
        }
        std::memcpy(&ip, entry->h_addr_list[0], sizeof ip);
    }
    std::memcpy(&address.sin_addr, &ip, sizeof ip);

    if (!Connect(reinterpret_cast<const sys::SockAddr*>(&address),
                 static_cast<int>(sizeof address))) {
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
    if (sys::SystemCalls().connect(socketHandle_, address, length) == sys::kSocketError) {
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSMTPSocket::Connect: Socket failed to connect. connect returned (%d)."),
            sys::SystemCalls().WSAGetLastError());
        return false;
    }
    // Connected, every send and receive must be able to give up: a blocking
    // send waits for as long as the server does not read.
    unsigned long nonBlocking = 1;
    if (sys::SystemCalls().ioctlsocket(socketHandle_, sys::kFionbio, &nonBlocking) ==
        sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Connect: Failed to make the socket non-blocking.  "
                            "ioctlsocket returned (%d)."),
                         sys::SystemCalls().WSAGetLastError());
        return false;
    }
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
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::SendA: Timeout error (current timeout = %d seconds) "
                            "while sending buffer."),
                         static_cast<int>(sendStallLimit_ / 1000));
        sendStallLimit_ = 0;
        return false;
    }
    if (outcome == sys::SendOutcome::Failed) {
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

bool CSMTPSocket::LocalAddress(sys::SockAddrIn& address) const {
    if (!HoldsSocket()) return false;
    address = sys::SockAddrIn{};
    int length = static_cast<int>(sizeof address);
    return sys::SystemCalls().getsockname(socketHandle_, reinterpret_cast<sys::SockAddr*>(&address),
                                          &length) == 0 &&
           length == static_cast<int>(sizeof address) && address.sin_family == sys::kAfInet;
}

void CSMTPSocket::Close() {
    if (tls_) {
        sys::SystemCalls().TlsClose(tls_);
        tls_ = nullptr;
    }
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
    const int received = sys::SystemCalls().recv(socketHandle_, bytes, size, 0);
    bytesArrived_ = received > 0;
    // A readiness that did not hold: nothing has arrived after all.
    if (received == sys::kSocketError &&
        sys::SystemCalls().WSAGetLastError() == sys::kErrorWouldBlock)
        return kNothingYet;
    return received;
}

int CSMTPSocket::LastError() const {
    return tls_ ? tlsError_ : sys::SystemCalls().WSAGetLastError();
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
