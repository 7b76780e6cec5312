// The one table of system calls the library makes.
//
// Every call into the operating system goes through SystemCalls(): on Windows
// the entries are the real Win32 / Winsock / C runtime functions, elsewhere
// they are stand-ins with the same contracts (src/platform/unix). Tests (never
// hosts) replace single entries to inject faults; see ScopedSystemCall in
// tests/support.
//
// This header and src/platform/ are the only places that know which
// operating system the library runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "text/Text.h"

namespace quor::sys {

// The table's own types. They have the layout of the Win32 and Winsock types
// of the same names (the socket addresses that of Linux's too), so that the
// entries hand them on as they are; where a system's record differs
// (WSADATA and timeval on Windows, the C library's addrinfo on Linux) the
// entry copies it field by field. No system header is needed to
// use the table: src/platform's sources include those.
using Handle = void*;
using Dword = uint32_t;
using Word = uint16_t;
using Socket = uintptr_t;  // SOCKET; on Linux it holds a file descriptor

struct SockAddr {
    uint16_t sa_family;
    char sa_data[14];
};

struct SockAddrIn {
    uint16_t sin_family;
    uint16_t sin_port;  // network byte order
    uint32_t sin_addr;  // network byte order (an in_addr)
    unsigned char sin_zero[8];
};

// An IPv6 socket address (sockaddr_in6).
struct SockAddrIn6 {
    uint16_t sin6_family;
    uint16_t sin6_port;  // network byte order
    uint32_t sin6_flowinfo;
    unsigned char sin6_addr[16];
    uint32_t sin6_scope_id;
};

// Room for any socket address (sockaddr_storage).
struct alignas(8) SockAddrStorage {
    uint16_t ss_family;
    char ss_data[126];
};

// One address of getaddrinfo's list, in Winsock's addrinfo layout (the Linux
// stand-in copies the C library's list into it).
struct AddrInfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    SockAddr* ai_addr;
    AddrInfo* ai_next;
};

// Winsock's fd_set: a list of sockets, not a bit mask, so any descriptor
// number fits. The Linux select() waits with poll().
struct FdSet {
    unsigned fd_count;
    Socket fd_array[64];
};

struct TimeVal {
    long tv_sec;
    long tv_usec;
};

// The part of WSADATA the library reads.
struct WsaData {
    Word wVersion;
    Word wHighVersion;
};

// Room for a CRITICAL_SECTION (a recursive pthread mutex on Linux).
struct CriticalSection {
    alignas(16) unsigned char storage[64];
};

inline const Handle kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));
inline constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Win32 values, the same on every platform.
inline constexpr Dword kGenericRead = 0x80000000u;
inline constexpr Dword kGenericWrite = 0x40000000u;
inline constexpr Dword kFileShareRead = 0x00000001u;
inline constexpr Dword kCreateAlways = 2;  // CreateFile's creation modes
inline constexpr Dword kOpenExisting = 3;
inline constexpr Dword kMaxPath = 260;  // MAX_PATH, the NUL included
inline constexpr Dword kFileAttributeNormal = 0x80;
inline constexpr Dword kInvalidFileSize = 0xFFFFFFFFu;
inline constexpr Dword kFileTypeUnknown = 0;  // GetFileType's results
inline constexpr Dword kFileTypeDisk = 1;
inline constexpr Dword kFileTypeChar = 2;
inline constexpr Dword kFileTypePipe = 3;
inline constexpr int kSocketError = -1;
inline constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;
inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kIpProtoTcp = 6;
inline constexpr int kTcpNoDelay = 1;         // at level kIpProtoTcp
inline constexpr int kAiCanonName = 2;        // getaddrinfo's AI_CANONNAME
inline constexpr unsigned kCodePageAnsi = 0;  // CP_ACP

// The values that differ between the systems, defined from their headers in
// src/platform's sources.
// The last error given for a file that is no file on disk (a pipe, a socket,
// a device): ERROR_BAD_FILE_TYPE on Windows; on Linux ENXIO, as open() gives
// for a socket and for a FIFO it cannot open without waiting.
extern const Dword kErrorNotADiskFile;
// Last-error codes of a file that is not there (GetLastError after
// CreateFile): ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, ENOENT and
// ENOTDIR.
extern const Dword kErrorFileNotFound;
extern const Dword kErrorPathNotFound;
// A wait that ran out: WSAETIMEDOUT, ETIMEDOUT.
extern const int kErrorTimedOut;
// A non-blocking socket that cannot send or receive now without waiting:
// WSAEWOULDBLOCK, EAGAIN (EWOULDBLOCK too).
extern const int kErrorWouldBlock;
// ioctlsocket's command that makes a socket non-blocking (argument 1) or
// blocking (0): FIONBIO.
extern const long kFionbio;
inline constexpr int kAfUnspec = 0;  // AF_UNSPEC
// AF_INET6: 23 on Windows, 10 on Linux.
extern const int kAfInet6;
// A non-blocking connect that goes on in the background: WSAEWOULDBLOCK,
// EINPROGRESS.
extern const int kErrorConnectInProgress;
// getsockopt's level and name for the outcome of a non-blocking connect:
// SOL_SOCKET and SO_ERROR.
extern const int kSolSocket;
extern const int kSoError;
// The peer reset the connection: WSAECONNRESET, ECONNRESET.
extern const int kErrorConnectionReset;
// Nothing listens at the address: WSAECONNREFUSED, ECONNREFUSED.
extern const int kErrorConnectionRefused;

// Where the user's netrc file is: the value of the first of these variables
// that is set, followed by its suffix.
struct NetrcLocation {
    const tchar* variable;
    const tchar* suffix;
};
#if defined(_WIN32)
inline constexpr NetrcLocation kNetrcLocations[] = {{QT("USERPROFILE"), QT("\\_netrc")}};
#else
inline constexpr NetrcLocation kNetrcLocations[] = {{QT("NETRC"), QT("")},
                                                    {QT("HOME"), QT("/.netrc")}};
#endif

// Event types written with ReportEvent.
inline constexpr Word kEventSuccess = 0x0000;
inline constexpr Word kEventError = 0x0001;
inline constexpr Word kEventWarning = 0x0002;
inline constexpr Word kEventInformation = 0x0004;

// TLS client sessions: OpenSSL on Linux, Schannel on Windows.
struct TlsSession;  // owned by the caller from TlsConnect to TlsClose

// Why a handshake failed.
enum class TlsFailure : int {
    None = 0,
    Untrusted,    // the chain does not end in a trusted root
    WrongHost,    // the certificate does not name the host
    Expired,      // a certificate of the chain is out of its validity period
    OldProtocol,  // no protocol of TLS 1.2 or later could be agreed
    Handshake,    // any other failure of the handshake
};

struct TlsError {
    TlsFailure reason = TlsFailure::None;
    int code = 0;  // the TLS library's own code (X509 verify result, SECURITY_STATUS, ...)
};

// How long a send may go on without the socket taking a byte (RFC 5321
// 4.5.3.2.5, the data-block limit), and TlsSend's result when it did.
inline constexpr Dword kSendStallMilliseconds = 3 * 60 * 1000;
inline constexpr int kTlsSendStalled = -2;

// The hash functions of the login mechanisms (HMAC, PBKDF2 and plain
// digests), and their digest sizes in bytes.
enum class HashAlgorithm : int { Md5, Sha1, Sha256 };
inline constexpr size_t kMaxDigestSize = 32;
constexpr size_t DigestSize(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Md5 ? 16 : algorithm == HashAlgorithm::Sha1 ? 20 : 32;
}

// How far a handshake step got.
enum class TlsStep { Done, Waiting, Failed };

// TlsReceive's result when no plain text has arrived yet.
inline constexpr int kTlsNothingYet = -2;

// The size of the block ThreadBlock gives each thread.
inline constexpr size_t kThreadBlockSize = 1152;

// The table. Each entry has the Win32 name and contract; text entries take the
// build's character type (the A functions in quor_smtp, the W functions in
// quor_smtp_u). Pointer arguments of Win32 that the library never uses
// (security attributes, overlapped records, user SIDs) are plain void*.
struct SystemCallTable {
    // Event log.
    Handle (*RegisterEventSource)(const tchar* server, const tchar* source);
    bool (*ReportEvent)(Handle source, Word type, Word category, Dword eventId, void* userSid,
                        Word numStrings, Dword dataSize, const tchar** strings, void* rawData);
    bool (*DeregisterEventSource)(Handle source);

    // Files.
    Dword (*GetTempPath)(Dword bufferLength, tchar* buffer);
    unsigned (*GetTempFileName)(const tchar* path, const tchar* prefix, unsigned unique,
                                tchar* tempFileName);
    Handle (*CreateFile)(const tchar* fileName, Dword access, Dword shareMode, void* security,
                         Dword creation, Dword flags, Handle templateFile);
    bool (*WriteFile)(Handle file, const void* buffer, Dword bytesToWrite, Dword* bytesWritten,
                      void* overlapped);
    bool (*ReadFile)(Handle file, void* buffer, Dword bytesToRead, Dword* bytesRead,
                     void* overlapped);
    Dword (*GetFileSize)(Handle file, Dword* fileSizeHigh);
    Dword (*GetFileType)(Handle file);
    bool (*CloseHandle)(Handle object);
    bool (*DeleteFile)(const tchar* fileName);
    Dword (*GetLastError)();
    // Whether group or others may read the open file (Linux permission
    // bits). Windows answers false: a profile's files are private by their
    // ACL. False when the query fails, with the last error set.
    bool (*IsFileReadableByOthers)(Handle file, bool* readable);
    // Win32 contract: the length without the NUL when the value fits, the
    // size it needs (with the NUL) when it does not, 0 when the variable is
    // not set.
    Dword (*GetEnvironmentVariable)(const tchar* name, tchar* buffer, Dword size);
    // The media type ("application/pdf") the system's table gives the file
    // name extension `extension` (ASCII, without its dot, in any case),
    // NUL-terminated into `type` (room for `size` bytes): true when the
    // table has one and it fits, else false and `type` is undefined.
    // Windows: the "Content Type" value of HKEY_CLASSES_ROOT\.ext; Linux:
    // the first line of /etc/mime.types that lists the extension (its case
    // ignored). The text is the system's: the caller checks its form.
    bool (*LookupContentType)(const char* extension, char* type, Dword size);

    // Sockets (Windows Sockets 1.1 semantics).
    int (*WSAStartup)(Word versionRequested, WsaData* data);
    int (*WSACleanup)();
    int (*WSAGetLastError)();
    Socket (*socket)(int family, int type, int protocol);
    int (*connect)(Socket s, const SockAddr* address, int length);
    int (*setsockopt)(Socket s, int level, int name, const char* value, int length);
    uint32_t (*inet_addr)(const char* text);
    int (*gethostname)(char* name, int length);
    // The local address a socket is bound to; on entry `*length` is the room
    // at `address`, on return the length of the address stored.
    int (*getsockname)(Socket s, SockAddr* address, int* length);
    uint16_t (*htons)(uint16_t value);
    int (*send)(Socket s, const char* buffer, int length, int flags);
    int (*recv)(Socket s, char* buffer, int length, int flags);
    int (*select)(int nfds, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet,
                  const TimeVal* timeout);
    int (*closesocket)(Socket s);
    // Only FIONBIO (kFionbio): *argument non-zero makes `s` non-blocking, so
    // that send and recv never wait (they fail with kErrorWouldBlock), and
    // connect goes on in the background (it fails with
    // kErrorConnectInProgress; select's write set says when it connected,
    // the exception set when it failed).
    int (*ioctlsocket)(Socket s, long command, unsigned long* argument);
    // Every address of a host name or numeric address (IPv4 and IPv6), in
    // the resolver's order: 0 and a list to free with freeaddrinfo, or a
    // Winsock lookup code (11001 host not found, ...), also the last error.
    // With kAiCanonName in the hints' flags, the first entry's ai_canonname
    // is the system's canonical name for `node`.
    int (*getaddrinfo)(const char* node, const char* service, const AddrInfo* hints,
                       AddrInfo** result);
    void (*freeaddrinfo)(AddrInfo* list);
    // Only kSolSocket / kSoError: the outcome of a non-blocking connect,
    // 0 or the system's error code, which the query clears.
    int (*getsockopt)(Socket s, int level, int name, char* value, int* length);

    // TLS over a connected non-blocking socket; the sessions send and receive
    // through the send, recv and select entries above. No entry waits for the
    // server to speak: each takes only what has arrived, and the caller waits
    // with select on the socket, so that it owns every time limit. Sends wait
    // for room as SendWithin does (src/platform/TlsTransport.h).
    //
    // A client session for `host` (8-bit text) and `port`, the server's
    // identity for the session cache; nothing is sent yet. Null on failure,
    // with the reason and the library's code in *error. The caller closes
    // the session with TlsClose, also after a failed handshake.
    TlsSession* (*TlsConnect)(Socket s, const char* host, int port, TlsError* error);
    // One step of the client handshake with what has arrived: Done once it is
    // complete and the checks passed (the chain against the system's trust
    // store, the host name, TLS 1.2 or later; on every connection, resumed
    // or not), Waiting when it needs more from the server, Failed with the
    // reason and the library's code in *error. *arrived is set when bytes came
    // off the socket. A send waits for room at most `sendWaitMilliseconds`.
    TlsStep (*TlsHandshake)(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                            TlsError* error);
    // Sends all `length` bytes: `length`; -1 with the library's code in
    // *error; kTlsSendStalled when the socket took no byte for
    // kSendStallMilliseconds.
    int (*TlsSend)(TlsSession* session, const char* bytes, int length, int* error);
    // At most `size` bytes of plain text from what has arrived: the count, 0
    // when the server closed the session, kTlsNothingYet when none can be had
    // without waiting, -1 with the library's code in *error. *arrived is set
    // when bytes came off the socket (part of a record, or a record without
    // plain text such as a session ticket): the server is not silent.
    int (*TlsReceive)(TlsSession* session, char* buffer, int size, bool* arrived, int* error);
    // The bytes of plain text the session holds, which TlsReceive gives
    // without a socket call; more than 0 also when what it holds ends the
    // session or fails, for TlsReceive to report.
    int (*TlsPending)(TlsSession* session);
    // Sends the closing alert after a complete handshake (without waiting
    // for the answer) and frees the session; the socket stays open.
    void (*TlsClose)(TlsSession* session);

    // Synchronisation and time.
    void (*InitializeCriticalSection)(CriticalSection* section);
    void (*EnterCriticalSection)(CriticalSection* section);
    void (*LeaveCriticalSection)(CriticalSection* section);
    void (*DeleteCriticalSection)(CriticalSection* section);
    Dword (*GetTickCount)();
    void (*Sleep)(Dword milliseconds);
    std::time_t (*time)(std::time_t* out);
    bool (*localtime)(const std::time_t* when, std::tm* out);  // thread-safe form

    // Text conversion between 16-bit text and the ANSI code page (the wide
    // build only calls these).
    int (*WideCharToMultiByte)(unsigned codePage, Dword flags, const wchar16* wide, int wideLength,
                               char* multiByte, int multiByteLength, const char* defaultChar,
                               int* usedDefaultChar);
    int (*MultiByteToWideChar)(unsigned codePage, Dword flags, const char* multiByte,
                               int multiByteLength, wchar16* wide, int wideLength);
    // The ANSI code page's number: the code page of the 8-bit build's text.
    unsigned (*GetACP)();
    // An internationalised domain name in its ASCII form of A-labels ("xn--"),
    // Win32 IdnToAscii's contract: `unicode` (`unicodeLength` units, -1 for
    // NUL-terminated text, the NUL then counted in the result) into `ascii`
    // (room for `asciiLength` units; 0 asks for the length needed); the units
    // written, or 0 with the reason in the last error. Windows: KERNEL32's
    // IdnToAscii; Linux: libidn2's lookup (IDNA2008 with the UTS #46
    // mapping, non-transitional), whose error code, negative, is the last
    // error.
    int (*IdnToAscii)(Dword flags, const wchar16* unicode, int unicodeLength, wchar16* ascii,
                      int asciiLength);

    // Process identity and randomness, for unique message identifiers and
    // the nonces of the login mechanisms.
    Dword (*GetCurrentProcessId)();
    // Fills `buffer` with `length` random bytes (advapi32's SystemFunction036);
    // false when the system has none to give.
    bool (*RtlGenRandom)(void* buffer, Dword length);

    // Cryptography for the login mechanisms: libcrypto (OpenSSL 3) on Linux,
    // bcrypt.dll (CNG) on Windows. Each is false when the system cannot
    // compute the result (an algorithm it refuses, a provider that fails);
    // what it writes then is undefined. The inputs may be empty.
    // The digest of `data`: DigestSize(algorithm) bytes at `digest`.
    bool (*HashData)(HashAlgorithm algorithm, const void* data, size_t length,
                     unsigned char* digest);
    // HMAC (RFC 2104) of `data` under `key`: DigestSize(algorithm) bytes at `mac`.
    bool (*HmacData)(HashAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
                     size_t length, unsigned char* mac);
    // PBKDF2 with HMAC (RFC 8018): `keyLength` bytes at `key`, derived from
    // `password` and `salt` in `iterations` rounds (1 or more).
    bool (*DeriveKeyPbkdf2)(HashAlgorithm algorithm, const void* password, size_t passwordLength,
                            const void* salt, size_t saltLength, Dword iterations,
                            unsigned char* key, size_t keyLength);

    // Per-thread storage: the calling thread's own block of kThreadBlockSize
    // bytes (aligned for any object), all zero when the thread first asks,
    // kept until the thread ends or the library is unloaded, whichever comes
    // first; null when the system gives none. Linux: a thread_local array;
    // Windows: a TLS index the DLL holds from load to unload and one block
    // per thread on the process heap, freed when the thread ends and, for
    // every thread still running, when the DLL is freed.
    void* (*ThreadBlock)();
};

// The live table, filled with the platform's functions on first use.
SystemCallTable& SystemCalls();

// The platform's own functions, for restoring an entry after a test.
const SystemCallTable& DefaultSystemCalls();

}  // namespace quor::sys
