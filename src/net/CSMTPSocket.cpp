#include "net/CSMTPSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "diag/CEventLogReporter.h"
#include "net/CSocketEnv.h"
#if QUOR_WIDE
#include "text/TextConversion.h"
#endif

namespace quor {

namespace {

sys::SystemCallTable& Calls() { return sys::SystemCalls(); }

void ReportError(const tchar* text) { ReportToEventLog(kSeverityError, 0, QT("%s"), text); }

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
    const sys::Socket s = Calls().socket(sys::kAfInet, sys::kSockStream, 0);
    if (s == sys::kInvalidSocket) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Create: Failed to create socket.  socket returned (%d)."),
                         Calls().WSAGetLastError());
        return false;
    }
    socketHandle_ = s;
    return true;
}

bool CSMTPSocket::Connect(const tchar* host, int port) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Connect: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!host) host = QT("");
#if QUOR_WIDE
    const std::string narrowHost = WideToAnsi(host);
    const char* name = narrowHost.c_str();
#else
    const char* name = host;
#endif

    sys::SockAddrIn address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = static_cast<decltype(address.sin_family)>(sys::kAfInet);
    // In parentheses: some C libraries define htons as a macro.
    address.sin_port = (Calls().htons)(static_cast<uint16_t>(port));
    uint32_t ip = Calls().inet_addr(name);
    if (ip == sys::kInaddrNone) {
        const sys::HostEnt* entry = Calls().gethostbyname(name);
        const bool usable = entry && entry->h_addr_list && entry->h_addr_list[0] &&
                            entry->h_length == static_cast<int>(sizeof ip);
        if (!usable) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::Connect: Failed to get host ('%s'). gethostbyname "
                                "returned (%d)."),
                             host, Calls().WSAGetLastError());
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
    if (Calls().connect(socketHandle_, address, length) == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Connect: Socket failed to connect. connect returned (%d)."),
                         Calls().WSAGetLastError());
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
#if QUOR_WIDE
    // Every byte the characters convert to goes out: in a code page with
    // multi-byte characters that is more bytes than characters.
    std::string bytes;
    if (length > 0) {
        const auto count = static_cast<size_t>(length);
        bytes = TextLength(text) > count ? WideToAnsi(tstring(text, count).c_str())
                                         : WideToAnsi(text);
    }
    const bool sent = SendA(bytes.c_str(), length > 0 ? static_cast<int>(bytes.size()) : length);
#else
    const bool sent = SendA(text, length);
#endif
    if (!sent) {
        ReportError(QT("CSMTPSocket::Send: SendA failed."));
        return false;
    }
    return true;
}

bool CSMTPSocket::SendA(const char* bytes, int length) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::SendA: Socket is invalid.  Must call Create method first."));
        return false;
    }
    if (!bytes) {
        ReportError(QT("CSMTPSocket::SendA: Buffer to send is NULL."));
        return false;
    }
    // A blocking send may still take fewer bytes than offered (a signal on
    // Linux, a full buffer on some stacks); the rest goes out in further
    // calls, so a large attachment is never cut short. A length of 0 is one
    // call of zero bytes.
    int offset = 0;
    do {
        const int sent = Calls().send(socketHandle_, bytes + offset, length - offset, 0);
        if (sent == sys::kSocketError) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPSocket::SendA: Failed to send buffer. send returned (%d)."),
                             Calls().WSAGetLastError());
            return false;
        }
        if (sent <= 0) break;  // nothing taken: do not spin
        offset += sent;
    } while (offset < length);
    return true;
}

int CSMTPSocket::Receive(tchar* buffer, int size) {
    if (!HoldsSocket()) {
        ReportError(QT("CSMTPSocket::Receive: Socket is invalid.  Must call Create method first."));
        return -1;
    }
    if (!buffer) {
        ReportError(QT("CSMTPSocket::Receive: Buffer to receive data is NULL."));
        return -1;
    }
#if QUOR_WIDE
    // One unit of `buffer` stays for the NUL, so the receive gets one less.
    const int room = size > 0 ? size - 1 : 0;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[static_cast<size_t>(room) + 2]);
    if (!bytes) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Receive: Failed to allocate ANSI buffer of size (%d "
                            "bytes) to receive data."),
                         room + 2);
        return -1;
    }
    const int received = Calls().recv(socketHandle_, bytes.get(), room, 0);
    if (received == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Receive: Failed to receive data from socket.  recv "
                            "returned (%d)"),
                         Calls().WSAGetLastError());
        return -1;
    }
    const auto count = static_cast<size_t>(received);
    bytes[count] = '\0';
    // Converted piece by piece, so that a NUL byte stays a NUL character and
    // nothing after it is lost.
    size_t stored = 0;
    for (size_t at = 0; at < count;) {
        const size_t piece = std::strlen(bytes.get() + at);
        if (piece > 0) {
            const std::basic_string<wchar16> wide = AnsiToWide(bytes.get() + at);
            const size_t take = std::min(wide.size(), static_cast<size_t>(room) - stored);
            std::char_traits<tchar>::copy(buffer + stored, wide.data(), take);
            stored += take;
            at += piece;
        }
        if (at < count) {  // a NUL byte
            if (stored < static_cast<size_t>(room)) buffer[stored++] = 0;
            ++at;
        }
    }
    if (size > 0) buffer[stored] = 0;
    return static_cast<int>(stored);
#else
    const int received = Calls().recv(socketHandle_, buffer, size, 0);
    if (received == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Receive: Failed to receive data from socket.  recv "
                            "returned (%d)"),
                         Calls().WSAGetLastError());
        return -1;
    }
    return received;
#endif
}

void CSMTPSocket::Close() {
    if (!HoldsSocket()) return;
    if (Calls().closesocket(socketHandle_) == sys::kSocketError) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPSocket::Close: Failed to close socket.  closesocket returned (%d)"),
                         Calls().WSAGetLastError());
    }
    socketHandle_ = sys::kInvalidSocket;
}

bool CSMTPSocket::IsReadable(bool& readable, uint32_t waitMilliseconds) {
    sys::FdSet readSet{};
    readSet.fd_count = 1;
    readSet.fd_array[0] = socketHandle_;
    sys::TimeVal limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(waitMilliseconds / 1000);
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>((waitMilliseconds % 1000) * 1000);
    const int result = Calls().select(0, &readSet, nullptr, nullptr, &limit);
    if (result == sys::kSocketError) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::IsReadable: Failed to query state of socket.  select "
                            "returned (%d)"),
                         Calls().WSAGetLastError());
        return false;
    }
    readable = result != 0;
    return true;
}

void CSMTPSocket::DiscardPending() {
    if (!HoldsSocket()) return;
    char scratch[1024];
    for (int round = 0; round < 64; ++round) {  // at most 64 KiB
        sys::FdSet readSet{};
        readSet.fd_count = 1;
        readSet.fd_array[0] = socketHandle_;
        sys::TimeVal now{};
        if (Calls().select(0, &readSet, nullptr, nullptr, &now) <= 0) return;
        if (Calls().recv(socketHandle_, scratch, static_cast<int>(sizeof scratch), 0) <= 0) return;
    }
}

}  // namespace quor
