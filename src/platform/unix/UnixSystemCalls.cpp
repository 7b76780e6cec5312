/*
 * Binds the program's Windows-style system interface to its Unix implementations. The constants
 * give the interface's error and option names their values from the system headers, so callers can
 * compare results without including those headers. DefaultSystemCalls gathers the unix_impl
 * functions into one constant table, through which the socket, TLS, text and other calls are
 * reached. ThreadBlock, also in the table, supplies storage that each thread has to itself.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "platform/unix/UnixCalls.h"

namespace quor::sys {

const Dword kErrorNotADiskFile = ENXIO;
const Dword kErrorFileNotFound = ENOENT;
const Dword kErrorPathNotFound = ENOTDIR;
const int kErrorTimedOut = ETIMEDOUT;
// WSAGetLastError returns plain errno, so this must be the errno value: BioRead compares the two
// to turn an empty non-blocking receive into a retry, not a socket failure.
const int kErrorWouldBlock = EAGAIN;
// Only compared in ioctlsocket, which then sets O_NONBLOCK through fcntl.
const long kFionbio = FIONBIO;
const int kAfInet6 = AF_INET6;
// connect also reports this when a signal interrupts it on a non-blocking socket.
const int kErrorConnectInProgress = EINPROGRESS;
// With kSoError, the only pair getsockopt accepts; setsockopt refuses this level with EINVAL.
const int kSolSocket = SOL_SOCKET;
const int kSoError = SO_ERROR;
const int kErrorConnectionReset = ECONNRESET;
const int kErrorConnectionRefused = ECONNREFUSED;

namespace {

// A thread_local without constructor or destructor: the dynamic loader makes
// and frees it with the thread and the library, with no code of ours.
void* ThreadBlock() {
    // Starts zeroed in each new thread. The alignment suits any type without extended alignment,
    // and the address must not be used after its thread ends.
    alignas(std::max_align_t) static thread_local unsigned char block[kThreadBlockSize];
    return block;
}

}  // namespace

const SystemCallTable& DefaultSystemCalls() {
    using namespace unix_impl;
    // Built once, at the first call, even when threads race. The designated initialisers must
    // follow the member order of SystemCallTable.
    static const SystemCallTable table{
        .RegisterEventSource = RegisterEventSource,
        .ReportEvent = ReportEvent,
        .DeregisterEventSource = DeregisterEventSource,
        .GetTempPath = GetTempPath,
        .GetTempFileName = GetTempFileName,
        .CreateFile = CreateFile,
        .WriteFile = WriteFile,
        .ReadFile = ReadFile,
        .GetFileSize = GetFileSize,
        .GetFileType = GetFileType,
        .CloseHandle = CloseHandle,
        .DeleteFile = DeleteFile,
        .GetLastError = GetLastError,
        .IsFileReadableByOthers = IsFileReadableByOthers,
        .GetEnvironmentVariable = GetEnvironmentVariable,
        .LookupContentType = LookupContentType,
        .WSAStartup = WSAStartup,
        .WSACleanup = WSACleanup,
        .WSAGetLastError = WSAGetLastError,
        .socket = unix_impl::socket,
        .connect = unix_impl::connect,
        .setsockopt = unix_impl::setsockopt,
        .inet_addr = unix_impl::inet_addr,
        .gethostname = unix_impl::gethostname,
        .getsockname = unix_impl::getsockname,
        .htons = HostToNetwork16,
        .send = unix_impl::send,
        .recv = unix_impl::recv,
        .select = unix_impl::select,
        .closesocket = closesocket,
        .ioctlsocket = unix_impl::ioctlsocket,
        .getaddrinfo = unix_impl::getaddrinfo,
        .freeaddrinfo = unix_impl::freeaddrinfo,
        .getsockopt = unix_impl::getsockopt,
        .TlsConnect = TlsConnect,
        .TlsHandshake = TlsHandshake,
        .TlsSend = TlsSend,
        .TlsReceive = TlsReceive,
        .TlsPending = TlsPending,
        .TlsClose = TlsClose,
        .InitializeCriticalSection = InitializeCriticalSection,
        .EnterCriticalSection = EnterCriticalSection,
        .LeaveCriticalSection = LeaveCriticalSection,
        .DeleteCriticalSection = DeleteCriticalSection,
        .GetTickCount = GetTickCount,
        .Sleep = Sleep,
        .time = unix_impl::time,
        .localtime = unix_impl::localtime,
        .WideCharToMultiByte = WideCharToMultiByte,
        .MultiByteToWideChar = MultiByteToWideChar,
        .GetACP = GetACP,
        .IdnToAscii = IdnToAscii,
        .GetCurrentProcessId = GetCurrentProcessId,
        .RtlGenRandom = RtlGenRandom,
        .HashData = HashData,
        .HmacData = HmacData,
        .DeriveKeyPbkdf2 = DeriveKeyPbkdf2,
        .ThreadBlock = ThreadBlock,
    };
    return table;
}

}  // namespace quor::sys
