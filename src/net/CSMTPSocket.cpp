#include "net/CSMTPSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "net/CSocketEnv.h"
#include "net/ConnectRace.h"
#include "net/PlainTransport.h"
#include "net/TlsSessionTransport.h"
#include "platform/TextConversion.h"

namespace quor {

// The result is not looked at here, since a constructor has no return value to give it in; Create
// asks IsInitialized and reports the failure.
CSMTPSocket::CSMTPSocket() { CSocketEnv::GetInstance(); }

CSMTPSocket::~CSMTPSocket() { Close(); }

bool CSMTPSocket::Create() {
    if (!CSocketEnv::GetInstance().IsInitialized()) {
        ReportError(QT("CSMTPSocket::Create: WinSock environment failed to initialize."));
        Close();
        return false;
    }
    Close();
    created_ = true;
    sendStallLimit_ = sys::kSendStallMilliseconds;
    return true;
}

bool CSMTPSocket::Connect(const tchar* host, int port) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Connect: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
    std::vector<ConnectCandidate> candidates;
    if (!AddressResolver::Resolve(host, port, candidates)) return false;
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
    std::vector<ConnectCandidate> one(1);
    std::memset(&one[0].address, 0, sizeof one[0].address);
    one[0].length = address ? std::clamp(length, 0, static_cast<int>(sizeof one[0].address)) : 0;
    if (address) std::memcpy(&one[0].address, address, static_cast<size_t>(one[0].length));
    return ConnectAny(one);
}

bool CSMTPSocket::ConnectAny(const std::vector<ConnectCandidate>& candidates) {
    sys::Socket connected = sys::kInvalidSocket;
    int resetAfterConnect = 0;
    if (!ConnectRace::Run(candidates, connected, resetAfterConnect)) return false;
    // A connection held from before gives way to the new one.
    Close();
    created_ = true;
    socketHandle_ = connected;
    transport_ = std::make_unique<PlainTransport>(connected, resetAfterConnect);
    sendStallLimit_ = sys::kSendStallMilliseconds;
    // Every piece goes out at once: with Nagle's algorithm the last piece of
    // the data would wait for the acknowledgement of the one before, which
    // the server delays.
    auto& calls = sys::SystemCalls();
    const int on = 1;
    if (calls.setsockopt(connected, sys::kIpProtoTcp, sys::kTcpNoDelay,
                         reinterpret_cast<const char*>(&on),
                         static_cast<int>(sizeof on)) == sys::kSocketError) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPSocket::Create: Failed to turn off send coalescing.  setsockopt "
                            "returned (%d)."),
                         calls.WSAGetLastError());
    }
    return true;
}

bool CSMTPSocket::Send(const tchar* text, int length) {
    if (!transport_) {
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
    // An empty view may have a null pointer, which CanSend would refuse as a missing buffer. The
    // empty string in its place keeps a send of nothing valid.
    if (!SendA(wire.data() ? wire.data() : "", static_cast<int>(wire.size()))) {
        ReportSendFailure();
        return false;
    }
    return true;
}

// Adds a second, general entry after the detailed one that CanSend or SendAll has already made.
void CSMTPSocket::ReportSendFailure() { ReportError(QT("CSMTPSocket::Send: SendA failed.")); }

bool CSMTPSocket::CanSend(const void* bytes) {
    if (!transport_) {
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

// Tells how much went out even when the send fails. The count starts at 0 and stays there if
// CanSend refuses, so the caller can read it after either result. Unlike SendConverted, a view
// with a null pointer is refused here.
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
    const sys::SendOutcome outcome = transport_->Send(bytes, length, sendStallLimit_, sent, error);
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
    if (!transport_) {
        ReportError(QT("CSMTPSocket::Receive: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!buffer) {
        ReportError(QT("CSMTPSocket::Receive: Buffer to receive data is NULL."));
        return false;
    }
    return true;
}

// Gives the number of bytes, 0 when the server has closed the connection, or -1 after a reported
// failure. kNothingYet passes through unreported, as it is no error and the caller may wait again.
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

// Receives bytes and converts them to characters, so the result counts characters stored, which
// can be fewer than the bytes that arrived.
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
    // A second bound on the copy, so that the text fits in the buffer however many characters the
    // conversion makes.
    const size_t stored = std::min(text.size(), static_cast<size_t>(room));
    std::char_traits<tchar>::copy(buffer, text.data(), stored);
    // The other build stores no NUL, so its callers must go by the returned length. With a size of
    // 0 there is no unit to write to.
    if (kWideBuild && size > 0) buffer[stored] = 0;
    return static_cast<int>(stored);
}

bool CSMTPSocket::LocalAddress(sys::SockAddrStorage& address, int& length) const {
    if (socketHandle_ == sys::kInvalidSocket) return false;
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
    // A TLS session ends (its closing alert) before its socket closes.
    transport_.reset();
    created_ = false;
    bytesArrived_ = false;
    if (socketHandle_ == sys::kInvalidSocket) return;
    if (sys::SystemCalls().closesocket(socketHandle_) == sys::kSocketError) {
        ReportToEventLog(
            kSeverityWarning, 0,
            QT("CSMTPSocket::Close: Failed to close socket.  closesocket returned (%d)"),
            sys::SystemCalls().WSAGetLastError());
    }
    socketHandle_ = sys::kInvalidSocket;
}

int CSMTPSocket::ReceiveOnce(char* bytes, int size) {
    return transport_->Receive(bytes, size, bytesArrived_);
}

int CSMTPSocket::LastError() const { return transport_->LastError(); }

bool CSMTPSocket::StartTls(const tchar* host, int port, WaitLimits limits) {
    if (!HoldsSocket()) {
        ReportError(
            QT("CSMTPSocket::StartTls: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
    // The certificate names the host in its ASCII form. A name without one
    // (Connect has said so) goes as it stands, and the check fails on it.
    std::string name;
    if (int error = 0; !AddressResolver::AsciiHost(host, name, error)) name = ToWire(host);
    std::unique_ptr<TlsSessionTransport> tls =
        TlsSessionTransport::Open(socketHandle_, host, name, port, limits);
    if (!tls) return false;
    transport_ = std::move(tls);
    return true;
}

int CSMTPSocket::WaitReadable(uint32_t waitMilliseconds) {
    // Inside TLS, plain text may already wait in the session. What the
    // socket brings may be records without any (session tickets): the
    // receive then gives kNothingYet.
    if (transport_ && transport_->HasBuffered()) return 1;
    return quor::WaitReadable(socketHandle_, waitMilliseconds);
}

// The return value says whether the question could be answered, and readable holds the answer. It
// is left unchanged on failure. A connection closed by the server also counts as readable, and the
// receive that follows then gives 0.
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
    if (!transport_) return;
    char scratch[1024];
    for (int round = 0; round < 64; ++round) {  // at most 64 KiB
        if (WaitReadable(0) <= 0) return;
        if (ReceiveOnce(scratch, static_cast<int>(sizeof scratch)) <= 0) return;
    }
}

}  // namespace quor
