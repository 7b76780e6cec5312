// Helpers for the SMTP connection tests: fixed host name and date, fake tick
// counts, a send that fails on chosen bytes, message building, and a TLS
// engine that passes the bytes through.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"
#include "platform/SystemCalls.h"
#include "smtp/CSMTPConnection.h"
#include "support/ScopedSystemCall.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TestText.h"
#include "support/ThreadCpuTime.h"

namespace quor::test {

// gethostname gives "client.test" (or what a test sets), and the lookup of
// its canonical name gives `canonical`, or fails (11001) when that is empty;
// every other lookup goes to the system.
struct FixedHostName {
    static inline std::string s_name = "client.test";
    static inline int s_result = 0;
    static inline std::string s_canonical;
    static inline int s_canonicalLookups = 0;
    explicit FixedHostName(std::string name = "client.test", int result = 0,
                           std::string canonical = "") {
        s_name = std::move(name);
        s_result = result;
        s_canonical = std::move(canonical);
        s_canonicalLookups = 0;
    }
    ScopedSystemCall<int(char*, int)> replace{
        &sys::SystemCallTable::gethostname, [](char* out, int length) {
            std::memset(out, 0, static_cast<size_t>(length));
            std::memcpy(out, s_name.data(), std::min(s_name.size(), static_cast<size_t>(length)));
            return s_result;
        }};
    ScopedSystemCall<int(const char*, const char*, const sys::AddrInfo*, sys::AddrInfo**)> lookup{
        &sys::SystemCallTable::getaddrinfo, [](const char* node, const char* service,
                                               const sys::AddrInfo* hints, sys::AddrInfo** result) {
            if (!hints || !(hints->ai_flags & sys::kAiCanonName) || !node || node != s_name)
                return sys::DefaultSystemCalls().getaddrinfo(node, service, hints, result);
            ++s_canonicalLookups;
            *result = nullptr;
            if (s_canonical.empty()) return 11001;
            *result = &Entry();
            return 0;
        }};
    ScopedSystemCall<void(sys::AddrInfo*)> free{&sys::SystemCallTable::freeaddrinfo,
                                                [](sys::AddrInfo* list) {
                                                    if (list != &Entry())
                                                        sys::DefaultSystemCalls().freeaddrinfo(list);
                                                }};

    // The one entry of the canonical lookup: an IPv4 address and s_canonical.
    static sys::AddrInfo& Entry() {
        static sys::SockAddrIn address{};
        static sys::AddrInfo entry{};
        address.sin_family = static_cast<uint16_t>(sys::kAfInet);
        entry.ai_family = sys::kAfInet;
        entry.ai_socktype = sys::kSockStream;
        entry.ai_addrlen = sizeof address;
        entry.ai_addr = reinterpret_cast<sys::SockAddr*>(&address);
        entry.ai_canonname = s_canonical.data();
        entry.ai_next = nullptr;
        return entry;
    }
};

// The header's date is always "Tue, 14 Nov 2023 22:13:20 +0000".
struct FixedDate {
    ScopedSystemCall<std::time_t(std::time_t*)> time{&sys::SystemCallTable::time,
                                                     [](std::time_t* out) {
                                                         const std::time_t t = 1700000000;
                                                         if (out) *out = t;
                                                         return t;
                                                     }};
    ScopedSystemCall<bool(const std::time_t*, std::tm*)> localtime{
        &sys::SystemCallTable::localtime, [](const std::time_t*, std::tm*) { return false; }};
};
inline constexpr const char* kFixedDate = "Tue, 14 Nov 2023 22:13:20 +0000";

// A tick count that moves on 10 s at every reading: every reply read times
// out at once. For tearing down a session whose server no longer answers.
struct RunawayClock {
    static inline std::atomic<sys::Dword> s_now{0};
    ScopedSystemCall<sys::Dword()> replace{&sys::SystemCallTable::GetTickCount,
                                           [] { return s_now += 10000; }};
};

// A tick count that moves on 1 ms at every reading and by what the library
// sleeps, and a Sleep that returns at once: a read that has stopped
// receiving (the peer closed, the buffer is full) sleeps out its limit
// without a real wait, and one that kept polling instead would still end.
struct SleepClock {
    static inline std::atomic<sys::Dword> s_now{0};
    static inline std::atomic<sys::Dword> s_slept{0};
    SleepClock() { s_slept = 0; }
    // Milliseconds slept since the clock was set up.
    sys::Dword Slept() const { return s_slept; }
    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount,
                                        [] { return ++s_now; }};
    ScopedSystemCall<void(sys::Dword)> sleep{&sys::SystemCallTable::Sleep, [](sys::Dword ms) {
                                                 s_now += ms;
                                                 s_slept += ms;
                                             }};
};

// A tick count that keeps real time, except that from a send of exactly
// `command` until the next send it moves on 10 s at every reading: the read
// of that command's reply times out at once, all others keep their real
// limit. Sends go on to the entry in place before.
struct RunawayAfterSend {
    using SendFn = int(sys::Socket, const char*, int, int);
    static inline std::mutex s_mutex;
    static inline std::string s_command;
    static inline bool s_running = false;
    static inline sys::Dword s_ahead = 0;
    static inline SendFn* s_send = nullptr;

    explicit RunawayAfterSend(std::string command) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_command = std::move(command);
        s_running = false;
        s_ahead = 0;
        s_send = send.Previous();
    }
    ScopedSystemCall<SendFn> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                s_running =
                    std::string(bytes, static_cast<size_t>(std::max(length, 0))) == s_command;
            }
            return s_send(s, bytes, length, flags);
        }};
    ScopedSystemCall<sys::Dword()> tick{&sys::SystemCallTable::GetTickCount, [] {
                                            std::lock_guard<std::mutex> lock(s_mutex);
                                            if (s_running) s_ahead += 10000;
                                            return sys::DefaultSystemCalls().GetTickCount() +
                                                   s_ahead;
                                        }};
};

// Waits for a reply take at most 10 ms of real time each, and each that
// finds nothing moves the tick count on by `step` (1 s): a reply that comes
// 300 ms late in real time is some 30 s late on the clock. The connect
// phase's waits are left as they are.
struct SlowWaits {
    using SelectFn = int(int, sys::FdSet*, sys::FdSet*, sys::FdSet*, const sys::TimeVal*);
    static inline std::atomic<sys::Dword> s_ahead{0};
    static inline std::atomic<sys::Dword> s_step{1000};
    explicit SlowWaits(sys::Dword step = 1000) {
        s_ahead = 0;
        s_step = step;
    }
    // How far the tick count has been moved on.
    static sys::Dword Ahead() { return s_ahead; }
    ScopedSystemCall<SelectFn> select{
        &sys::SystemCallTable::select, [](int n, sys::FdSet* read, sys::FdSet* write,
                                          sys::FdSet* except, const sys::TimeVal* wait) {
            if (!read || write)
                return sys::DefaultSystemCalls().select(n, read, write, except, wait);
            sys::TimeVal brief{};
            brief.tv_usec = 10000;
            const int ready = sys::DefaultSystemCalls().select(n, read, write, except, &brief);
            if (ready == 0) s_ahead += s_step;
            return ready;
        }};
    ScopedSystemCall<sys::Dword()> tick{
        &sys::SystemCallTable::GetTickCount,
        [] { return sys::DefaultSystemCalls().GetTickCount() + s_ahead; }};
};

// The connection breaks just before `marker`: the bytes before its first
// appearance go out, and the send that would carry it fails with
// WSAECONNRESET (once). With `atEnd` only a marker that ends the bytes of a
// send counts (a whole command, or the end of the data).
struct FailingSend {
    static inline std::mutex s_mutex;
    static inline std::string s_marker;
    static inline bool s_atEnd = false;
    static inline bool s_failed = false;

    FailingSend(std::string marker, bool atEnd) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_marker = std::move(marker);
        s_atEnd = atEnd;
        s_failed = false;
    }
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                const std::string_view sent(bytes, static_cast<size_t>(length > 0 ? length : 0));
                size_t at = std::string_view::npos;
                if (!s_atEnd) {
                    at = sent.find(s_marker);
                } else if (sent.size() >= s_marker.size() &&
                           sent.substr(sent.size() - s_marker.size()) == s_marker) {
                    at = sent.size() - s_marker.size();
                }
                if (!s_failed && at == 0) {
                    s_failed = true;
                    return sys::kSocketError;
                }
                if (!s_failed && at != std::string_view::npos) length = static_cast<int>(at);
            }
            return sys::DefaultSystemCalls().send(s, bytes, length, flags);
        }};
    // The failed send's code; until then (the connect phase) the system's.
    ScopedSystemCall<int()> lastError{
        &sys::SystemCallTable::WSAGetLastError,
        [] { return s_failed ? 10054 : sys::DefaultSystemCalls().WSAGetLastError(); }};
};

// Counts the sends made from the send of `from` (whole, as a command) on.
struct SendCounter {
    static inline std::mutex s_mutex;
    static inline std::string s_from;
    static inline bool s_counting = false;
    static inline int s_sends = 0;

    explicit SendCounter(std::string from) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_from = std::move(from);
        s_counting = false;
        s_sends = 0;
    }
    // Sends after the one of `from`.
    int After() const {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_sends;
    }
    ScopedSystemCall<int(sys::Socket, const char*, int, int)> send{
        &sys::SystemCallTable::send, [](sys::Socket s, const char* bytes, int length, int flags) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                if (s_counting) ++s_sends;
                if (std::string_view(bytes, static_cast<size_t>(std::max(length, 0))) == s_from)
                    s_counting = true;
            }
            return sys::DefaultSystemCalls().send(s, bytes, length, flags);
        }};
};

inline bool ConnectTo(CSMTPConnection& connection, const ScriptedSmtpServer& server) {
    return connection.Connect(T("127.0.0.1").c_str(), server.Port());
}

inline CSMTPAddress Address(const std::string& email, const std::string& name = "") {
    return CSMTPAddress(T(email), T(name));
}

// A file in the working directory, removed again at the end of the scope.
class TempFile {
public:
    TempFile(std::string name, const std::string& content) : name_(std::move(name)) {
        std::ofstream(name_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(name_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    tstring Path() const { return T(name_); }

private:
    std::string name_;
};

inline CSMTPAttachment Attachment(const TempFile& file) {
    CSMTPAttachment attachment;
    attachment.Attach(file.Path());
    return attachment;
}

// A stand-in for the TLS engine: the "session" is the socket itself, and the
// bytes go through unchanged. s_failure makes the handshake fail instead.
struct PassThroughTls {
    static inline sys::TlsError s_failure{};
    static inline std::vector<std::string> s_hosts;
    static inline int s_closed = 0;
    static inline sys::Socket s_socket = sys::kInvalidSocket;

    PassThroughTls() {
        s_failure = {};
        s_hosts.clear();
        s_closed = 0;
    }
    static sys::TlsSession* Session() { return reinterpret_cast<sys::TlsSession*>(&s_socket); }

    ScopedSystemCall<sys::TlsSession*(sys::Socket, const char*, int, sys::TlsError*)> connect_{
        &sys::SystemCallTable::TlsConnect,
        [](sys::Socket s, const char* host, int, sys::TlsError*) {
            s_hosts.push_back(host);
            s_socket = s;
            return Session();
        }};
    ScopedSystemCall<sys::TlsStep(sys::TlsSession*, sys::Dword, bool*, sys::TlsError*)> handshake_{
        &sys::SystemCallTable::TlsHandshake,
        [](sys::TlsSession*, sys::Dword, bool*, sys::TlsError* error) {
            if (s_failure.reason == sys::TlsFailure::None) return sys::TlsStep::Done;
            *error = s_failure;
            return sys::TlsStep::Failed;
        }};
    ScopedSystemCall<int(sys::TlsSession*, const char*, int, int*)> send_{
        &sys::SystemCallTable::TlsSend, [](sys::TlsSession*, const char* bytes, int length, int*) {
            return sys::SystemCalls().send(s_socket, bytes, length, 0);
        }};
    ScopedSystemCall<int(sys::TlsSession*, char*, int, bool*, int*)> receive_{
        &sys::SystemCallTable::TlsReceive,
        [](sys::TlsSession*, char* buffer, int size, bool* arrived, int*) {
            const int n = sys::SystemCalls().recv(s_socket, buffer, size, 0);
            if (n == sys::kSocketError &&
                sys::SystemCalls().WSAGetLastError() == sys::kErrorWouldBlock)
                return sys::kTlsNothingYet;
            *arrived = n > 0;
            return n;
        }};
    ScopedSystemCall<int(sys::TlsSession*)> pending_{&sys::SystemCallTable::TlsPending,
                                                     [](sys::TlsSession*) { return 0; }};
    ScopedSystemCall<void(sys::TlsSession*)> close_{&sys::SystemCallTable::TlsClose,
                                                    [](sys::TlsSession*) { ++s_closed; }};
};

}  // namespace quor::test
